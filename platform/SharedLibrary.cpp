// Loading with dlopen and looking up with dlsym.
#include "platform/SharedLibrary.h"

#include <dlfcn.h>

#include <stdexcept>

namespace tarnwick::platform {

SharedLibrary::SharedLibrary(Options options) : options_(options) {
    // Local binding: the library's names do not take the place of anyone else's.
    handle_ = dlopen(options_.file, RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
        const char* why = dlerror();
        raise(std::string("could not load the ") + options_.description + " " + options_.file +
              ": " + (why != nullptr ? why : "unknown error"));
    }
}

void* SharedLibrary::symbol(const char* name) const {
    void* found = dlsym(handle_, name);
    if (found == nullptr) {
        raise(std::string("the ") + options_.description + " " + options_.file + " lacks " + name);
    }
    return found;
}

void SharedLibrary::raise(const std::string& message) const {
    if (options_.fail != nullptr) {
        options_.fail(message);
    }
    throw std::runtime_error(message);
}

}  // namespace tarnwick::platform
