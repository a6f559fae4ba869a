// A tus 1.0.0 server written elsewhere (@tus/server with @tus/file-store), served on 127.0.0.1
// under the Drive service's upload path, so that the client's tus transports meet a peer that
// was not made to agree with them. TUS_DIR: where uploads are stored; TUS_PORT: the port (0 or
// unset: a free one). Prints one line with the endpoint's URL when it is ready.
'use strict';

const http = require('http');
const { Server } = require('@tus/server');
const { FileStore } = require('@tus/file-store');

const dir = process.env.TUS_DIR;
if (!dir) {
  console.error('tus-server: TUS_DIR is not set');
  process.exit(2);
}
const path = '/proxy/drive/api/v1/files';
const tus = new Server({ path, datastore: new FileStore({ directory: dir }) });
const server = http.createServer((req, res) => tus.handle(req, res));
server.listen(Number(process.env.TUS_PORT || 0), '127.0.0.1', () => {
  console.log(`tus-server listening on http://127.0.0.1:${server.address().port}${path}`);
});
for (const signal of ['SIGTERM', 'SIGINT']) {
  process.on(signal, () => server.close(() => process.exit(0)));
}
