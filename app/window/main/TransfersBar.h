// The strip of transfers under the panes: "Transfers" with "Clear finished", then one row per
// transfer of the browsing model, oldest on top, each with its direction, name, progress or
// error, speed, status and a cancel button while it runs. It keeps no state of its own.
#pragma once

#include <QColor>
#include <QHash>
#include <QPointer>
#include <QString>
#include <QUuid>
#include <QWidget>

#include "app/transfers/TransferItem.h"

class QLabel;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QToolButton;
class QVBoxLayout;

namespace tarnwick::app {
class DriveStore;
}

namespace tarnwick::app::window {

// How one row looks, from the transfer's fields alone.
struct TransferRowLook {
    enum class Tone { accent, secondary, red, success };
    QString symbol;  // "arrow.up.circle" or "arrow.down.circle"
    Tone symbolTone = Tone::accent;
    // The error form: the error text in place of progress, speed and status.
    std::optional<QString> error;
    Tone errorTone = Tone::red;
    double progress = 0;  // 0...1
    QString speed;        // empty: no speed column
    QString status;       // "Waiting", "Done" or "n%"; empty in the error form
    Tone statusTone = Tone::secondary;
    bool showsCancel = false;
    bool operator==(const TransferRowLook&) const = default;
};
TransferRowLook transferRowLook(const TransferItem& item);

class ElidedLabel;
class TransferRow;

class TransfersBar : public QWidget {
    Q_OBJECT
public:
    explicit TransfersBar(DriveStore& remote, QWidget* parent = nullptr);

    QPushButton* clearButton() const { return clear_; }
    QList<TransferRow*> rows() const;

private:
    void refresh();

    QPointer<DriveStore> remote_;
    QPushButton* clear_;
    QScrollArea* scroll_;
    QWidget* list_;
    QVBoxLayout* listLayout_;
    QHash<QUuid, TransferRow*> rows_;
};

class TransferRow : public QWidget {
    Q_OBJECT
public:
    explicit TransferRow(QWidget* parent = nullptr);
    void display(const TransferItem& item);
    const TransferRowLook& look() const { return look_; }
    QString name() const;
    QToolButton* cancelButton() const { return cancel_; }
    ElidedLabel* errorLabel() const { return error_; }
    QLabel* statusLabel() const { return status_; }
    QLabel* speedLabel() const { return speed_; }
    QProgressBar* progressBar() const { return progress_; }

signals:
    void cancelRequested();

private:
    TransferRowLook look_;
    QLabel* symbol_;
    QLabel* name_;
    QString fullName_;
    ElidedLabel* error_;
    QProgressBar* progress_;
    QLabel* speed_;
    QLabel* status_;
    QToolButton* cancel_;
};

}  // namespace tarnwick::app::window
