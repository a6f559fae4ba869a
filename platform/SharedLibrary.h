// A system library loaded when it is first needed instead of when the process starts, and its
// entry points looked up by name.
#pragma once

#include <string>

namespace tarnwick::platform {

// The library stays loaded for the life of the process. Failures are the caller's own errors:
// `fail` gets a message that names the library and the reason, and throws.
class SharedLibrary {
public:
    using Fail = void (*)(const std::string& message);

    struct Options {
        // The file to load, by its soname ("libssh.so.4"), found where the system's loader looks.
        const char* file = nullptr;
        // What the library is, for messages ("SSH library").
        const char* description = nullptr;
        // Throws the caller's error for a message; called when the file cannot be loaded or lacks
        // an entry point.
        Fail fail = nullptr;
    };

    explicit SharedLibrary(Options options);
    SharedLibrary(const SharedLibrary&) = delete;
    SharedLibrary& operator=(const SharedLibrary&) = delete;

    // The entry point `name` as a pointer of type `Function` (the declared type of the function
    // in the library's header).
    template <class Function>
    Function resolve(const char* name) const {
        return reinterpret_cast<Function>(symbol(name));
    }

private:
    void* symbol(const char* name) const;
    [[noreturn]] void raise(const std::string& message) const;

    Options options_;
    void* handle_ = nullptr;
};

}  // namespace tarnwick::platform

// Inside a struct with a SharedLibrary member `library`: the entry point `name` as a member of the
// same name and type as the function the library's header declares.
#define TARNWICK_ENTRY_POINT(name) \
    decltype(&::name) name = library.resolve<decltype(&::name)>(#name)
