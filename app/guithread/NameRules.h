// Names that end up as one component of a device or local path: typed by the user, listed by the
// device, or carried by a drag payload. Anything else could reach another folder or drive.
#pragma once

#include <QString>
#include <optional>

namespace tarnwick::app {

// The text shown when a name is refused (see platform::isSingleComponent), or nothing when the
// name is acceptable.
std::optional<QString> nameRefusal(const QString& name);

}  // namespace tarnwick::app
