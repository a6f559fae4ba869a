// The item-identifier file as the store reads it: whatever the file holds, the store answers
// from it or starts empty, and an identifier it hands out afterwards is the one it reads back.
#include "kit/FPItemIDStore.h"
#include "tests/fuzz/FuzzCheck.h"
#include "tests/fuzz/FuzzFolder.h"

using namespace tarnwick;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    const auto file = fuzz::fileHolding("item-ids.json", fuzz::text(data, size));
    kit::FPItemIDStore store(file);
    for (const auto& folder : store.knownDirectories("v")) {
        store.children("v", folder.driveID, folder.path);
    }
    store.latestIdentifier("v", "d1", "/a");
    const std::string id = store.identifier("v", "d1", "Media", "/fuzz/x");
    const auto location = store.resolve("v", id);
    fuzz::check(location && location->driveID == "d1" && location->path == "/fuzz/x",
                "a new identifier resolves to its location");
    fuzz::check(kit::FPItemIDStore(file).latestIdentifier("v", "d1", "/fuzz/x") == id,
                "the identifier is read back from the file");
    return 0;
}
