// The transfer strip: rows are kept by transfer id and updated in place on every change of the
// list, since progress arrives many times a second.
#include "app/window/main/TransfersBar.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "app/transfers/DriveStore.h"
#include "app/window/chrome/Palette.h"
#include "app/window/chrome/PaneChrome.h"
#include "app/window/chrome/Symbols.h"

namespace tarnwick::app::window {

// Turns a transfer queue's items into a strip of rows on screen. Data flows one way: itemsChanged
// triggers refresh, which matches the items to row widgets by id, and each row's display draws the
// look that transferRowLook works out from the item's fields alone. Control flows back through the
// queue: a row only signals that cancel was clicked, and the bar, which knows the id, passes it
// on. Rows remember the last look drawn, so an unchanged item costs a comparison and no repaint.
TransferRowLook transferRowLook(const TransferItem& item) {
    using Tone = TransferRowLook::Tone;
    TransferRowLook look;
    look.symbol = item.dir == TransferItem::Dir::up ? QStringLiteral("arrow.up.circle")
                                                    : QStringLiteral("arrow.down.circle");
    // Cancelled is tested before error, so a cancelled transfer that also carries an error text
    // stays grey instead of red.
    look.symbolTone = item.cancelled ? Tone::secondary : item.error ? Tone::red : Tone::accent;
    look.showsCancel = !item.done;
    // The error form returns early, leaving progress, speed and status at their empty defaults.
    // The cancel flag is already set by then and still follows the done field.
    if (item.error) {
        look.error = *item.error;
        look.errorTone = item.cancelled ? Tone::secondary : Tone::red;
        return look;
    }
    // A count below zero shows as nothing done rather than a negative share.
    const double fraction =
        item.total > 0
            ? std::clamp(static_cast<double>(item.transferred) / static_cast<double>(item.total),
                         0.0, 1.0)
            : 0.0;
    // With no known total the bar has nothing to divide by, so it stays at 0 until the transfer is
    // done and then jumps to full. An empty file thus ends at 1.0.
    look.progress = item.total > 0 ? fraction : (item.done ? 1.0 : 0.0);
    if (item.waiting && !item.done) {
        look.status = QObject::tr("Waiting");
        look.statusTone = Tone::secondary;
    } else if (!item.done) {
        look.speed = item.speedText();
        // Truncated, not rounded, so that 100% appears only once everything is transferred: 999 of
        // 1000 gives 99.9 and shows "99%".
        look.status = QString::number(static_cast<long long>(std::trunc(fraction * 100))) + '%';
        look.statusTone = Tone::secondary;
    } else {
        look.status = QObject::tr("Done");
        look.statusTone = Tone::success;
    }
    return look;
}

namespace {

QColor colourOf(TransferRowLook::Tone tone) {
    switch (tone) {
        case TransferRowLook::Tone::accent:
            return Color::accent();
        case TransferRowLook::Tone::secondary:
            return tone::secondary();
        case TransferRowLook::Tone::red:
            return tone::red();
        case TransferRowLook::Tone::success:
            return Color::success();
    }
    // Reached only by a value outside the enumerators; the switch has no default, so a compiler
    // can warn when a new tone lacks a case.
    return tone::secondary();
}

void setTextColour(QWidget& widget, const QColor& colour) {
    QPalette palette = widget.palette();
    palette.setColor(QPalette::WindowText, colour);
    widget.setPalette(palette);
}

}  // namespace

// ---- TransferRow -------------------------------------------------------------------------------

TransferRow::TransferRow(QWidget* parent)
    : QWidget(parent),
      symbol_(new QLabel(this)),
      name_(new QLabel(this)),
      error_(new ElidedLabel(Qt::ElideMiddle, this)),
      progress_(new QProgressBar(this)),
      speed_(new QLabel(this)),
      status_(new QLabel(this)),
      cancel_(symbolButton(QStringLiteral("xmark.circle.fill"), tr("Cancel"), this)) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(10, 0, 10, 0);
    layout->setSpacing(8);
    setFixedHeight(22);  // one height whichever form the row takes
    name_->setFixedWidth(220);
    // File names can contain markup characters; plain text keeps the label from interpreting them
    // as rich text.
    name_->setTextFormat(Qt::PlainText);
    error_->setFont(type::caption(font()));
    // Ignoring the text's own width hint keeps a long error from widening the row; the label takes
    // the space left over and elides.
    error_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    // A thousand steps give the bar finer movement than whole percents: a progress of 0.456
    // becomes 456.
    progress_->setRange(0, 1000);
    progress_->setTextVisible(false);
    progress_->setFixedHeight(6);
    speed_->setFont(type::caption(font()));
    speed_->setFixedWidth(84);
    speed_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    setTextColour(*speed_, tone::secondary());
    status_->setFont(type::caption(font()));
    status_->setFixedWidth(44);
    status_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    layout->addWidget(symbol_);
    layout->addWidget(name_);
    // The error label and the progress bar have the same stretch because display shows just one of
    // them at a time, and that one fills the middle of the row.
    layout->addWidget(error_, 1);
    layout->addWidget(progress_, 1);
    layout->addWidget(speed_);
    layout->addWidget(status_);
    layout->addWidget(cancel_);
    connect(cancel_, &QToolButton::clicked, this, &TransferRow::cancelRequested);
}

QString TransferRow::name() const {
    return fullName_;
}

void TransferRow::display(const TransferItem& item) {
    const TransferRowLook look = transferRowLook(item);
    // The name is not part of the look, so it is compared separately and before the early return
    // below.
    if (fullName_ != item.name) {
        fullName_ = item.name;
        // The elide width has to match the label's fixed width set in the constructor, or names
        // are cut too early or clipped.
        name_->setText(name_->fontMetrics().elidedText(item.name, Qt::ElideRight, 220));
        name_->setToolTip(item.name);
    }
    // A new row's look_ has an empty symbol, which transferRowLook never produces, so the first
    // call always draws.
    if (look == look_ && !look_.symbol.isEmpty()) {
        return;
    }
    if (look.symbol != look_.symbol || look.symbolTone != look_.symbolTone) {
        symbol_->setPixmap(
            symbols::pixmap(look.symbol, 16, colourOf(look.symbolTone), devicePixelRatioF()));
    }
    const bool errorForm = look.error.has_value();
    error_->setVisible(errorForm);
    progress_->setVisible(!errorForm);
    speed_->setVisible(!errorForm && !look.speed.isEmpty());
    status_->setVisible(!errorForm);
    if (errorForm) {
        error_->setColor(colourOf(look.errorTone));
        error_->setText(*look.error);
    } else {
        progress_->setValue(static_cast<int>(std::lround(look.progress * 1000)));
        speed_->setText(look.speed);
        status_->setText(look.status);
        setTextColour(*status_, colourOf(look.statusTone));
    }
    cancel_->setVisible(look.showsCancel);
    // Stored last, since the checks above need the previously drawn look.
    look_ = look;
}

// ---- TransfersBar ------------------------------------------------------------------------------

TransfersBar::TransfersBar(DriveStore& remote, QWidget* parent)
    : QWidget(parent),
      remote_(&remote),
      clear_(new QPushButton(tr("Clear finished"), this)),
      scroll_(new QScrollArea(this)),
      list_(new QWidget),
      listLayout_(new QVBoxLayout(list_)) {
    fillPanelBackground(*this);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    auto* title = new QLabel(tr("Transfers"), this);
    QFont titleFont = type::caption(font());
    titleFont.setWeight(QFont::DemiBold);
    title->setFont(titleFont);
    setTextColour(*title, tone::secondary());
    clear_->setFlat(true);
    clear_->setFont(type::caption(font()));
    clear_->setCursor(Qt::PointingHandCursor);
    auto* header = new QHBoxLayout;
    header->setContentsMargins(10, 4, 10, 0);
    header->addWidget(title);
    header->addStretch(1);
    header->addWidget(clear_);

    listLayout_->setContentsMargins(0, 4, 0, 4);
    listLayout_->setSpacing(2);
    // The trailing stretch pushes rows to the top; refresh inserts rows by index ahead of it, so
    // it must stay the last item.
    listLayout_->addStretch(1);
    list_->setAutoFillBackground(false);
    scroll_->setWidget(list_);
    scroll_->setWidgetResizable(true);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll_->viewport()->setAutoFillBackground(false);
    scroll_->setMaximumHeight(120);
    scroll_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Maximum);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addLayout(header);
    layout->addWidget(scroll_);

    connect(clear_, &QPushButton::clicked, this, [this] {
        if (remote_) {
            remote_->transferQueue().clearFinished();
        }
    });
    connect(&remote.transferQueue(), &TransferQueue::itemsChanged, this, &TransfersBar::refresh);
    // The signal reports only later changes, so transfers already in the queue are picked up here.
    refresh();
}

QList<TransferRow*> TransfersBar::rows() const {
    QList<TransferRow*> ordered;
    // Walks the layout because the hash has no order. The stretch item has no widget, so the cast
    // yields null and it is skipped.
    for (int i = 0; i < listLayout_->count(); ++i) {
        if (auto* row = qobject_cast<TransferRow*>(listLayout_->itemAt(i)->widget())) {
            ordered.push_back(row);
        }
    }
    return ordered;
}

void TransfersBar::refresh() {
    if (!remote_) {
        return;
    }
    const auto& transfers = remote_->transferQueue().items();
    QHash<QUuid, TransferRow*> kept;
    int at = 0;
    for (const TransferItem& item : transfers) {
        // Taking the row out of rows_ means that whatever is left there after the loop belongs to
        // transfers no longer listed.
        TransferRow* row = rows_.take(item.id);
        if (row == nullptr) {
            row = new TransferRow(list_);
            // The lambda outlives this loop, so it captures a copy of the id and not the item
            // reference.
            const QUuid id = item.id;
            connect(row, &TransferRow::cancelRequested, this, [this, id] {
                if (remote_) {
                    remote_->transferQueue().cancelTransfer(id);
                }
            });
        }
        // A new row has index -1 and is inserted here too. If A leaves A, B, C, then B moves to 0
        // and C to 1, which pushes A behind them until it is removed below.
        if (listLayout_->indexOf(row) != at) {
            listLayout_->removeWidget(row);
            listLayout_->insertWidget(at, row);
        }
        row->display(item);
        row->setVisible(true);
        kept.insert(item.id, row);
        ++at;
    }
    for (TransferRow* gone : std::as_const(rows_)) {
        // Deletion is deferred because a refresh may run while a row's own click signal is still
        // being delivered. Leaving the layout at once keeps the row out of the height computed
        // below.
        gone->deleteLater();
        listLayout_->removeWidget(gone);
    }
    rows_ = std::move(kept);
    // The list grows with its rows up to 120 pixels, then scrolls.
    list_->adjustSize();
    scroll_->setFixedHeight(std::min(120, list_->sizeHint().height()));
}

}  // namespace tarnwick::app::window
