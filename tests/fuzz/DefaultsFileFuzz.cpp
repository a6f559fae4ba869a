// The settings file as Defaults reads it: any content gives typed values or nothing, and a
// value written afterwards is read back by a fresh reader with the other keys kept.
#include "platform/Defaults.h"
#include "tests/fuzz/FuzzCheck.h"
#include "tests/fuzz/FuzzFolder.h"

using namespace tarnwick;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    const auto file = fuzz::fileHolding("defaults.json", fuzz::text(data, size));
    platform::Defaults defaults(file);
    for (const char* key : {"a", "b", "tlsPin.x", ""}) {
        defaults.getBool(key);
        defaults.getInteger(key);
        defaults.getDouble(key);
        defaults.getString(key);
        defaults.getData(key);
        defaults.contains(key);
    }
    const auto kept = defaults.getString("a");
    defaults.setData("fuzz.bytes", "\x01\x02\xff");
    platform::Defaults again(file);
    fuzz::check(again.getData("fuzz.bytes") == std::string("\x01\x02\xff"),
                "written bytes are read back");
    fuzz::check(again.getString("a") == kept, "another key survives a write");
    return 0;
}
