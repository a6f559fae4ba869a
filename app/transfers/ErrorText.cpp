// A failure's shown text, and the test that tells a cancellation apart.
#include "app/transfers/ErrorText.h"

#include "kit/UnifiDriveError.h"
#include "platform/Cancelled.h"

namespace tarnwick::app {

// The stored exception's type can only be matched by rethrowing it, so error must not be null.
QString errorText(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const kit::UnifiDriveError& e) {
        return QString::fromStdString(e.describe());
    } catch (const std::exception& e) {
        return QString::fromStdString(e.what());
    } catch (...) {
        // Reached by thrown values outside std::exception, such as an int, which have no what() to
        // read.
        return QStringLiteral("An unknown error occurred.");
    }
}

// Matches by type, never by message text, and has the same non-null precondition as errorText.
bool isCancellation(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const platform::Cancelled&) {
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace tarnwick::app
