// Checks that a model declares a property the views can bind to: readable through the meta-object
// and notified by the signal its setter emits.
#pragma once

#include <QMetaProperty>
#include <QObject>
#include <QString>

namespace tarnwick::test {

// Empty when the object declares `property` as readable and notified by `signal`; otherwise what
// is wrong.
inline QString propertyProblem(const QObject& object, const char* property, const char* signal) {
    const QMetaObject* meta = object.metaObject();
    const int index = meta->indexOfProperty(property);
    if (index < 0) {
        return QStringLiteral("no property %1").arg(QLatin1String(property));
    }
    const QMetaProperty p = meta->property(index);
    if (!p.isReadable() || !object.property(property).isValid()) {
        return QStringLiteral("%1 cannot be read").arg(QLatin1String(property));
    }
    if (signal == nullptr) {
        return p.isConstant() ? QString()
                              : QStringLiteral("%1 is not constant").arg(QLatin1String(property));
    }
    if (!p.hasNotifySignal() || p.notifySignal().name() != QByteArray(signal)) {
        return QStringLiteral("%1 is not notified by %2")
            .arg(QLatin1String(property), QLatin1String(signal));
    }
    return {};
}

}  // namespace tarnwick::test
