// The text the browsing model and its transfer list show for a failure, and the test that tells
// a cancellation apart from a failure.
#pragma once

#include <QString>
#include <exception>

namespace tarnwick::app {

// A Drive error in its described form (case name and values), any other error by its message.
QString errorText(std::exception_ptr error);

// True for the error a cancelled call ends with.
bool isCancellation(std::exception_ptr error);

}  // namespace tarnwick::app
