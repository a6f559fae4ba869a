// The one mapping from the device client's failures to the errors the host gets, and the text
// a log line may carry of a failure.
#pragma once

#include <exception>
#include <string>

#include "platform/fileprovider/FileProviderError.h"

namespace tarnwick::extension {

// Cancellation: userCancelled. Transport failures, answers that do not decode, and the statuses
// a later try may pass (401, 408, 429, 5xx, any not named here): serverUnreachable, which the
// host tries again later. 404 and a drive that is not there: noSuchItem; 409: filenameCollision;
// any other 4xx, a refusal of the request itself: EIO, never tried again; a failed login or a
// missing token: notAuthenticated. A local file error passes through as its errno; a
// FileProviderException as its error. An answer past its size limit and a changed certificate
// are also logged, with what to do about them.
fileprovider::FileProviderError mapToFileProviderError(const std::exception_ptr& error);

// The failure's case and status, never an answer's body, a request's body, a token or a
// password: "http 500", "transport: timed out", "cancelled".
std::string describeForLog(const std::exception_ptr& error);

}  // namespace tarnwick::extension
