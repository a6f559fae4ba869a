// The keyring list record as the credential stores read it: whatever the item holds, readers
// get a list or nothing, a save over an item that does not decode is refused, and a save over
// one that does is read back.
#include "kit/KeychainListRecord.h"
#include "tests/fuzz/FuzzCheck.h"
#include "tests/support/MemoryKeychain.h"

using namespace tarnwick;

namespace {

struct Saved {
    std::string id;
    std::string name;
    std::string password;

    static Saved fromJson(const kit::json::Json& v) {
        return {kit::json::required<std::string>(v, "id"),
                kit::json::required<std::string>(v, "name"),
                kit::json::required<std::string>(v, "password")};
    }
    kit::json::Json toJson() const { return {{"id", id}, {"name", name}, {"password", password}}; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    platform::MemoryKeychain keychain;
    keychain.store("svc", "list", std::string(fuzz::text(data, size)), "label");
    app::KeychainRecordList<Saved> list(
        app::KeychainListRecord(keychain, "svc", "list", "FuzzDomain", "label"));
    const auto before = list.loadOrEmpty();
    list.first("a");
    try {
        list.upsert({"fuzz-id", "n", "secret"});
    } catch (const app::KeychainStoreError&) {
        return 0;
    }
    const auto saved = list.first("fuzz-id");
    fuzz::check(saved && saved->password == "secret", "a saved record is read back");
    fuzz::check(list.loadOrEmpty().size() >= before.size(), "a save keeps the other records");
    return 0;
}
