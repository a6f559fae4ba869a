// The job row: its texts worked out from the job and one clock reading, then laid out as a row.
#include "app/window/sync/ProfileRow.h"

#include <QContextMenuEvent>
#include <QDateTime>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QTimeZone>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/guithread/QtText.h"
#include "app/sync/engine/ChimewireStore.h"
#include "app/window/chrome/Palette.h"
#include "app/window/chrome/PaneChrome.h"
#include "app/window/chrome/Symbols.h"

namespace tarnwick::app::window {

namespace {

// A symbol and a text in the caption-2 style, in one colour.
QWidget* detailItem(const QString& symbol, const QString& text, QWidget* parent) {
    // Both labels are children of the item, so hiding the item hides symbol and text together and
    // the row needs one switch per detail.
    auto* item = new QWidget(parent);
    auto* row = new QHBoxLayout(item);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(3);
    auto* icon = symbolLabel(symbol, 10, tone::tertiary(), item);
    icon->setProperty("symbol", symbol);
    row->addWidget(icon);
    auto* label = new QLabel(text, item);
    // The row's constructor finds this label again by its object name. Under another name the
    // search would return null, and showState would dereference it.
    label->setObjectName(QStringLiteral("text"));
    label->setFont(type::caption2(label->font()));
    setTextColor(*label, tone::tertiary());
    row->addWidget(label);
    return item;
}

}  // namespace

// An SMB share is looked at before an SFTP server, and both before local paths, so a job with more
// than one of them set is described by the first. Share "media" with path "films/new" gives "SMB
// media/films/new"; without a path the slash stays, as in "SMB media/".
QString ProfileRow::sourceSummary(const PushProfile& p) {
    if (p.smbShareID) {
        const QString path = q(p.smbPath.value_or(std::string()));
        return QStringLiteral("SMB ") + q(p.smbShareName.value_or("share")) + QLatin1Char('/') +
               path;
    }
    if (p.sftpServerID) {
        // An absent path and an empty one read alike: server "nas" gives "SFTP nas (start
        // folder)", while path "/data" gives "SFTP nas /data".
        const std::string path = p.sftpPath.value_or(std::string());
        return QStringLiteral("SFTP ") + q(p.sftpServerName.value_or("server")) +
               (path.empty() ? QStringLiteral(" (start folder)") : QLatin1Char(' ') + q(path));
    }
    // The plural form is dropped for exactly one path, so an empty list reads "0 sources".
    const auto count = p.sourcePaths.size();
    return QString::number(count) + QStringLiteral(" source") +
           (count == 1 ? QString() : QStringLiteral("s"));
}

// newerWins leaves the switch and takes the text at the end. That return also covers a value
// outside the named cases, so each path through the function yields a label.
QString ProfileRow::policyLabel(PushProfile::Policy policy) {
    switch (policy) {
        case PushProfile::Policy::sizeDiffers:
            return QStringLiteral("Overwrite if size differs");
        case PushProfile::Policy::addMissingOnly:
            return QStringLiteral("Add missing only (never overwrite)");
        case PushProfile::Policy::newerWins:
            break;
    }
    return QStringLiteral("Overwrite if local is newer");
}

// A job with three local paths, server "Box", drive "media" and folder "backup" reads "3 sources
// →  Box · media:backup".
QString ProfileRow::destinationLine(const PushProfile& p) {
    return sourceSummary(p) + QStringLiteral("  \u2192  ") + q(p.serverName) +
           QStringLiteral(" \u00b7 ") + q(p.driveName) + QLatin1Char(':') + q(p.remoteDir);
}

// Date and time are formatted apart: the date has a fixed order with the month named in the
// locale's language, while the time follows the locale's own short form, 12 or 24 hours.
QString ProfileRow::dateTimeText(SystemTime t, const std::string& timeZone, const QLocale& locale) {
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    const QTimeZone zone = timeZone.empty() ? QTimeZone::systemTimeZone()
                                            : QTimeZone(QByteArray::fromStdString(timeZone));
    const QDateTime local = QDateTime::fromMSecsSinceEpoch(millis, zone);
    // The short time form without its seconds (some locales' short form carries them).
    QString timeFormat = locale.timeFormat(QLocale::ShortFormat);
    // "HH:mm:ss" becomes "HH:mm"; a form such as "h:mm AP" holds no ":ss" and passes unchanged.
    timeFormat.remove(QLatin1String(":ss"));
    return locale.toString(local.date(), QStringLiteral("MMM d, yyyy")) + QStringLiteral(", ") +
           locale.toString(local.time(), timeFormat);
}

// The same zone goes to the schedule's calculation and to the wording, so the printed hour is in
// the zone the run was worked out for. Without a next run the result is empty and showState hides
// the whole detail.
std::optional<QString> ProfileRow::nextRunLabel(const PushProfile& p, SystemTime now,
                                                const std::string& timeZone,
                                                const QLocale& locale) {
    const auto next = nextRun(p, now, timeZone);
    if (!next) {
        return std::nullopt;
    }
    // A run that falls exactly on the clock reading counts as due. At 9:00, a run at 9:00 reads
    // "Due now" and one at 9:01 reads "Next ..." with its date and time.
    if (*next <= now) {
        return QStringLiteral("Due now");
    }
    return QStringLiteral("Next ") + dateTimeText(*next, timeZone, locale);
}

// The match is exact, capitals included, and comes first, because the store's test knows just
// success or not; a stopped run would otherwise take one of those two colours.
ProfileRow::ResultTone ProfileRow::resultTone(const std::string& result) {
    if (result == "Cancelled") {
        return ResultTone::cancelled;
    }
    return ChimewireStore::succeeded(result) ? ResultTone::success : ResultTone::failure;
}

// Widgets for both the running and the idle state are built here once. Later updates change texts,
// colours and visibility, so the pointers handed out by the accessors stay the same for the row's
// life.
ProfileRow::ProfileRow(PushProfile p, Options options, QWidget* parent)
    : QWidget(parent), p_(std::move(p)), options_(std::move(options)) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 5, 0, 5);
    row->setSpacing(12);

    auto* icon = symbolLabel(QStringLiteral("arrow.triangle.2.circlepath.circle.fill"), 22,
                             Color::accent(), this);
    row->addWidget(icon);

    auto* column = new QVBoxLayout;
    column->setSpacing(3);
    name_ = new QLabel(this);
    // Plain text keeps a job name such as "<b>x" from being read as markup. The ignored width
    // below keeps a long name from setting the row's minimum width.
    name_->setTextFormat(Qt::PlainText);
    name_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    QFont nameFont = name_->font();
    nameFont.setWeight(QFont::Medium);
    name_->setFont(nameFont);
    column->addWidget(name_);

    destination_ = new ElidedLabel(Qt::ElideMiddle, this);
    destination_->setFont(type::caption(destination_->font()));
    destination_->setColor(tone::secondary());
    column->addWidget(destination_);

    // The detail line shows what fits: it never widens the row past the window.
    auto* detailLine = new QWidget(this);
    detailLine->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    auto* details = new QHBoxLayout(detailLine);
    details->setContentsMargins(0, 0, 0, 0);
    details->setSpacing(10);
    // The item starts as a child of the row and moves under detailLine when the layout takes it
    // in. Its text is empty until showState fills it.
    auto addDetail = [&](const QString& symbol) {
        Detail detail;
        detail.item = detailItem(symbol, QString(), this);
        detail.text = detail.item->findChild<QLabel*>(QStringLiteral("text"));
        details->addWidget(detail.item);
        return detail;
    };
    // These calls fix the order from left to right. showState goes through the details in the same
    // order, which is what makes detailTexts match the screen.
    schedule_ = addDetail(QStringLiteral("clock"));
    policy_ = addDetail(QStringLiteral("arrow.triangle.2.circlepath"));
    prunes_ = addDetail(QStringLiteral("trash"));
    next_ = addDetail(QStringLiteral("calendar.badge.clock"));
    // The stretch takes the spare width, so the details stay packed to the left when some of them
    // are hidden.
    details->addStretch(1);
    column->addWidget(detailLine);

    // The status line: the live text of a run, else the last result and when it ran.
    live_ = new ElidedLabel(Qt::ElideMiddle, this);
    live_->setFont(type::caption2(live_->font()));
    live_->setColor(Color::accent());
    column->addWidget(live_);
    // Result and time sit in one container, so a single visibility change swaps the pair for the
    // live text.
    resultLine_ = new QWidget(this);
    auto* line = new QHBoxLayout(resultLine_);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(6);
    result_ = new ElidedLabel(Qt::ElideMiddle, resultLine_);
    result_->setFont(type::caption2(result_->font()));
    // The stretch gives the result the remaining width. It is the part that gets elided, while the
    // time beside it keeps its natural width.
    line->addWidget(result_, 1);
    when_ = new QLabel(resultLine_);
    when_->setFont(type::caption2(when_->font()));
    setTextColor(*when_, tone::tertiary());
    line->addWidget(when_);
    column->addWidget(resultLine_);
    row->addLayout(column, 1);

    // The indicator and the stop and run buttons all have a place in the row, but a hidden widget
    // takes no room in a box layout, so stop and run appear to trade places.
    busy_ = busyIndicator(this);
    row->addWidget(busy_);
    stop_ = new QToolButton(this);
    stop_->setAutoRaise(true);
    stop_->setIcon(symbols::icon(QStringLiteral("stop.circle.fill"), tone::red()));
    stop_->setIconSize(QSize(16, 16));
    stop_->setToolTip(QStringLiteral("Stop this sync"));
    stop_->setProperty("symbol", QStringLiteral("stop.circle.fill"));
    // This button disappears when a run ends. As it cannot take the keyboard focus, hiding it does
    // not push the focus elsewhere.
    stop_->setFocusPolicy(Qt::NoFocus);
    // The row does not act on a job itself: each button is wired straight to a signal without
    // arguments, and a receiver can get the job from profile().
    connect(stop_, &QToolButton::clicked, this, &ProfileRow::cancelRequested);
    row->addWidget(stop_);
    run_ = symbolButton(QStringLiteral("play.fill"), QStringLiteral("Run now"), this);
    connect(run_, &QToolButton::clicked, this, &ProfileRow::runRequested);
    row->addWidget(run_);
    edit_ = symbolButton(QStringLiteral("pencil"), QStringLiteral("Edit"), this);
    connect(edit_, &QToolButton::clicked, this, &ProfileRow::editRequested);
    row->addWidget(edit_);
    duplicate_ = symbolButton(QStringLiteral("doc.on.doc"),
                              QStringLiteral("Duplicate (opens the copy in the editor)"), this);
    connect(duplicate_, &QToolButton::clicked, this, &ProfileRow::cloneRequested);
    row->addWidget(duplicate_);
    delete_ = symbolButton(QStringLiteral("trash"), QStringLiteral("Delete"), this);
    connect(delete_, &QToolButton::clicked, this, &ProfileRow::deleteRequested);
    row->addWidget(delete_);
    // This has to come last, since showState dereferences the widgets created above.
    showState();
}

// Both values are replaced before anything is drawn, because running() reads options_ and the
// texts read p_. A reference obtained earlier from profile() now reads the new job.
void ProfileRow::refresh(PushProfile p, Options options) {
    p_ = std::move(p);
    options_ = std::move(options);
    showState();
}

// Texts are set and parts shown or hidden; no widget is made or destroyed.
void ProfileRow::showState() {
    name_->setText(q(p_.name));
    destination_->setText(destinationLine(p_));

    // The list is rebuilt from the details that are shown. A running job that does not prune
    // leaves two entries, schedule and policy.
    details_.clear();
    auto showDetail = [&](const Detail& detail, const std::optional<QString>& text) {
        detail.item->setVisible(text.has_value());
        if (text) {
            detail.text->setText(*text);
            details_ << *text;
        }
    };
    showDetail(schedule_, q(p_.schedule.label()));
    showDetail(policy_, policyLabel(p_.policy));
    showDetail(prunes_, p_.prunes() ? std::optional<QString>(QStringLiteral("Prunes deletions"))
                                    : std::nullopt);
    // The next run is left out during a run. For an idle job it is measured against the clock
    // reading passed in, so "Due now" appears with a refresh and not by itself.
    showDetail(next_, running()
                          ? std::nullopt
                          : nextRunLabel(p_, options_.now, options_.timeZone, options_.locale));

    // A job that is idle and has no last result enters neither branch below. Without these resets
    // it would go on reporting the status, time and colour of an earlier refresh.
    status_.reset();
    lastRunText_.reset();
    statusColor_ = QColor();
    // Live text takes precedence over a stored result, so the previous outcome is out of sight
    // while a new run is going. An empty live text still counts as running.
    if (running()) {
        status_ = *options_.liveStatus;
        statusColor_ = Color::accent();
        live_->setText(*status_);
    } else if (p_.lastResult) {
        status_ = q(*p_.lastResult);
        switch (resultTone(*p_.lastResult)) {
            case ResultTone::success:
                statusColor_ = Color::success();
                break;
            case ResultTone::failure:
                statusColor_ = tone::red();
                break;
            case ResultTone::cancelled:
                statusColor_ = tone::secondary();
                break;
        }
        result_->setColor(statusColor_);
        result_->setText(*status_);
        if (p_.lastRun) {
            // The stored time is a number of seconds and is converted to a SystemTime first, so
            // last and next run go through the same formatter and zone.
            lastRunText_ =
                dateTimeText(fromReferenceSeconds(*p_.lastRun), options_.timeZone, options_.locale);
        }
        when_->setText(lastRunText_.value_or(QString()));
        when_->setVisible(lastRunText_.has_value());
    }
    // At most one of the two status lines is visible, and neither is for an idle job without a
    // result.
    live_->setVisible(running());
    resultLine_->setVisible(!running() && p_.lastResult.has_value());

    busy_->setVisible(running());
    stop_->setVisible(running());
    run_->setVisible(!running());
}

// The choice between "Run Now" and "Stop" is made when the menu is built and stays as it was if
// the run starts or ends while the menu is open. The menu belongs to the given parent, and the
// caller decides when it is deleted.
QMenu* ProfileRow::makeContextMenu(QWidget* parent) {
    auto* menu = new QMenu(parent);
    // Each entry emits the same signal as the matching button, so both ways lead to the same
    // receivers. The actions belong to the menu, and their connections go with it.
    auto entry = [&](const QString& text, const QString& symbol, void (ProfileRow::*signal)()) {
        auto* action = menu->addAction(symbols::icon(symbol, tone::primary()), text);
        action->setProperty("symbol", symbol);
        connect(action, &QAction::triggered, this, signal);
    };
    entry(QStringLiteral("Show Log"), QStringLiteral("doc.text"), &ProfileRow::logsRequested);
    entry(QStringLiteral("Duplicate"), QStringLiteral("doc.on.doc"), &ProfileRow::cloneRequested);
    if (running()) {
        entry(QStringLiteral("Stop"), QStringLiteral("stop.circle"), &ProfileRow::cancelRequested);
    } else {
        entry(QStringLiteral("Run Now"), QStringLiteral("play.fill"), &ProfileRow::runRequested);
    }
    return menu;
}

void ProfileRow::contextMenuEvent(QContextMenuEvent* event) {
    QMenu* menu = makeContextMenu(this);
    // A new menu is made for each request with the row as its parent; without this attribute they
    // would pile up for as long as the row lives. popup returns at once, so refreshes go on behind
    // the open menu.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(event->globalPos());
}

}  // namespace tarnwick::app::window
