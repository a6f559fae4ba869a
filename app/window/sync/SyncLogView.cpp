// The sync log sheet: header with the picker and the controls, the text, the footer.
#include "app/window/sync/SyncLogView.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>
#include <map>

#include "app/guithread/PlatformTexts.h"
#include "app/guithread/Tasks.h"
#include "app/sync/ProfileStore.h"
#include "app/sync/engine/SyncLog.h"
#include "app/window/chrome/Palette.h"
#include "app/window/chrome/PaneChrome.h"
#include "app/window/chrome/Symbols.h"
#include "app/window/sync/LogTextView.h"
#include "app/window/sync/RevealInFiles.h"
#include "platform/Text.h"

namespace tarnwick::app::window {
namespace {

// Put before a running job's name in the picker, so "Photos" reads "●  Photos".
constexpr const char* runningMark = "\u25CF  ";

// The order is kept on purpose of comparison: profilesChanged sees a reordered list as different,
// and a mere renaming as the same.
std::vector<std::string> idsOf(const ProfileStore& store) {
    std::vector<std::string> ids;
    for (const auto& p : store.profiles()) {
        ids.push_back(p.id);
    }
    return ids;
}

// Both forms hold the text for an empty log, matching what displayedText gives for empty input
// with the filter on or off.
SyncLogView::Shown emptyShown() {
    return {.all = QString::fromUtf8(SyncLogView::emptyText),
            .failures = QString::fromUtf8(SyncLogView::emptyText)};
}

}  // namespace

// The merged selection answers "all", but its picker entry carries an empty string as data, so
// fillPicker addresses that entry by position and not by this id.
QString LogSelection::id() const {
    return job ? QString::fromStdString(*job) : QStringLiteral("all");
}

QString SyncLogView::cutNotice() {
    return QStringLiteral("(showing the most recent entries - use %1 for the full log)")
        .arg(QString::fromUtf8(platformText::showInFileManager));
}

// Converted to UTF-8 and passed on, so both overloads share one set of rules for filtering and
// cutting.
QString SyncLogView::displayedText(const QString& text, bool failuresOnly) {
    return displayedText(text.toStdString(), failuresOnly);
}

// Only the tail that is shown is counted in characters, however long the log before it.
QString SyncLogView::displayedText(const std::string& text, bool failuresOnly) {
    // An empty log is settled before the filter, so the text about having no failures is kept for
    // logs that do have entries.
    if (text.empty()) {
        return QString::fromUtf8(emptyText);
    }
    std::string kept;
    if (failuresOnly) {
        std::size_t start = 0;
        // For "ok\nFAIL a\n", ten bytes long, the starts are 0, 3 and 10: "ok" is dropped, "FAIL
        // a" is kept, the empty rest is skipped, and start 11 ends the loop. A last line without a
        // newline ends at the text's size through std::min.
        while (start <= text.size()) {
            const std::size_t end = std::min(text.find('\n', start), text.size());
            const std::string_view line(text.data() + start, end - start);
            // The match is case-sensitive and may lie anywhere in the line: "FAILED" is kept,
            // "failed" is not.
            if (!line.empty() && line.find("FAIL") != std::string_view::npos) {
                // The newline goes between kept lines, so the result does not end in one.
                if (!kept.empty()) {
                    kept += '\n';
                }
                kept += line;
            }
            start = end + 1;
        }
        if (kept.empty()) {
            return QString::fromUtf8(noFailuresText);
        }
    }
    // The filter runs before the cut, so failures lying further back than the unfiltered tail can
    // still be shown.
    const std::string& body = failuresOnly ? kept : text;
    std::string tail = platform::graphemeSuffix(body, shownCharacters);
    // A suffix as long as the body is the body itself, so equal byte sizes mean nothing was cut
    // and no notice is needed.
    if (tail.size() == body.size()) {
        return QString::fromStdString(body);
    }
    // Start at a line of its own where one begins inside the tail.
    const std::size_t newline = tail.find('\n');
    // A tail "lf a line\nnext" becomes "next". If the tail has no newline, or its first one is
    // also its last character, it is kept as it is; erasing would leave nothing to show.
    if (newline != std::string::npos && newline + 1 < tail.size()) {
        tail.erase(0, newline + 1);
    }
    return cutNotice() + QStringLiteral("\n\n") + QString::fromStdString(tail);
}

// A store is required, since the pointer is dereferenced right here, and it has to outlive the
// dialog. Without a log in the options the shared one is used. The job ids are noted at once as
// the baseline for profilesChanged.
SyncLogView::SyncLogView(Options options, QWidget* parent)
    : QDialog(parent),
      options_(std::move(options)),
      store_(*options_.store),
      log_(options_.log != nullptr ? *options_.log : SyncLog::shared()),
      current_(options_.selection),
      shown_(emptyShown()),
      jobIDs_(idsOf(store_)) {
    setWindowTitle(QStringLiteral("Sync Log"));
    fillAppBackground(*this);
    setFixedSize(680, 480);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* header = new QWidget(this);
    fillPanelBackground(*header);
    auto* top = new QHBoxLayout(header);
    top->setContentsMargins(12, 12, 12, 12);
    top->setSpacing(8);
    auto* icon = new QLabel(header);
    icon->setPixmap(
        symbols::pixmap(QStringLiteral("doc.text"), 16, tone::primary(), devicePixelRatioF()));
    auto* title = new QLabel(QStringLiteral("Sync Log"), header);
    title->setFont(type::headline(title->font()));
    picker_ = new QComboBox(header);
    picker_->setMaximumWidth(240);
    picker_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    failures_ = new QToolButton(header);
    failures_->setCheckable(true);
    failures_->setText(QStringLiteral("Failures"));
    failures_->setIcon(symbols::icon(QStringLiteral("exclamationmark.triangle"), tone::red()));
    failures_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    failures_->setToolTip(QStringLiteral("Show only failed files and failed runs"));
    failures_->setProperty("symbol", QStringLiteral("exclamationmark.triangle"));
    // Drawn as a button tinted red; its pressed-in state fills it.
    const QColor red = tone::red();
    // Each arg call fills the lowest numbered placeholder left, in all its places, so the calls
    // must stay in the order name, red, green, blue. The three channels are used by both the
    // border and the checked background.
    failures_->setStyleSheet(
        QStringLiteral("QToolButton { color: %1; border: 1px solid rgba(%2, %3, %4, 128); "
                       "border-radius: 4px; padding: 2px 6px; }"
                       "QToolButton:checked { background: rgba(%2, %3, %4, 70); }")
            .arg(red.name())
            .arg(red.red())
            .arg(red.green())
            .arg(red.blue()));
    refresh_ = symbolButton(QStringLiteral("arrow.clockwise"), QStringLiteral("Refresh"), header);
    // The tooltip is empty here because updateControls words it for the current selection.
    reveal_ = symbolButton(QStringLiteral("folder"), QString(), header);
    clear_ = new QPushButton(QStringLiteral("Clear"), header);
    // Push buttons in a dialog are auto-default, so Enter could trigger Clear while it has the
    // focus. Turning that off leaves Enter to Done.
    clear_->setAutoDefault(false);
    // The red applies to the enabled state, so a disabled Clear keeps the ordinary greyed look.
    clear_->setStyleSheet(QStringLiteral("QPushButton:enabled { color: %1; }").arg(red.name()));
    top->addWidget(icon);
    top->addWidget(title);
    top->addWidget(picker_);
    top->addStretch(1);
    top->addWidget(failures_);
    top->addWidget(refresh_);
    top->addWidget(reveal_);
    top->addWidget(clear_);
    column->addWidget(header);
    column->addWidget(divider(Qt::Horizontal, this));

    view_ = new LogTextView(this);
    column->addWidget(view_, 1);
    column->addWidget(divider(Qt::Horizontal, this));

    auto* footer = new QWidget(this);
    fillPanelBackground(*footer);
    auto* bottom = new QHBoxLayout(footer);
    bottom->setContentsMargins(12, 12, 12, 12);
    revealNotice_ = new QLabel(footer);
    revealNotice_->setWordWrap(true);
    setTextColor(*revealNotice_, tone::red());
    revealNotice_->hide();
    bottom->addWidget(revealNotice_, 1);
    // While the notice is hidden this spacer takes the free width and keeps Done at the right
    // edge.
    bottom->addStretch(0);
    done_ = new QPushButton(QStringLiteral("Done"), footer);
    done_->setDefault(true);
    bottom->addWidget(done_);
    column->addWidget(footer);

    connect(done_, &QPushButton::clicked, this, &QDialog::accept);
    connect(refresh_, &QToolButton::clicked, this, &SyncLogView::reload);
    connect(reveal_, &QToolButton::clicked, this, &SyncLogView::revealInFinder);
    connect(clear_, &QPushButton::clicked, this, &SyncLogView::clearLog);
    connect(failures_, &QToolButton::toggled, this, &SyncLogView::setFailuresOnly);
    // The signal also fires when code moves the index. filling_ filters out the changes made by
    // fillPicker, and a negative index means the list has no current entry. Empty item data stands
    // for the merged log.
    connect(picker_, &QComboBox::currentIndexChanged, this, [this](int index) {
        if (filling_ || index < 0) {
            return;
        }
        const QString id = picker_->itemData(index).toString();
        setCurrent(id.isEmpty() ? LogSelection::allMerged()
                                : LogSelection::ofJob(id.toStdString()));
    });
    connect(&store_, &ProfileStore::profilesChanged, this, &SyncLogView::profilesChanged);
    // A run that starts or ends changes the marks in the picker and whether Clear is allowed. The
    // log's text is not read again here.
    connect(&store_, &ProfileStore::liveStatusChanged, this, [this] {
        fillPicker();
        updateControls();
    });
    fillPicker();
    updateControls();
    // Shows the placeholder at once; reload works in the background and replaces it when the text
    // is ready.
    showText();
    reload();
}

// The call returns while the sheet is still open. The sheet deletes itself on closing, so the
// returned pointer must not be used after that.
SyncLogView* SyncLogView::present(Options options, QWidget* parent) {
    auto* sheet = new SyncLogView(std::move(options), parent);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->setWindowModality(Qt::WindowModal);
    sheet->open();
    return sheet;
}

// The entries are changed in place while they are the same jobs in the same order, so an open
// list keeps its highlight through the running marks coming and going.
void SyncLogView::fillPicker() {
    // Clearing, adding and selecting all emit index changes. The flag keeps them from being taken
    // for the user's choice, which would change the selection and start a read.
    filling_ = true;
    const auto& jobs = store_.profiles();
    // Entry 0 is the merged log, so job i sits at i + 1 and two jobs make three entries. A new
    // picker has none, which forces a full build even for an empty job list.
    bool same = picker_->count() == static_cast<int>(jobs.size()) + 1;
    for (std::size_t i = 0; same && i < jobs.size(); ++i) {
        same = picker_->itemData(static_cast<int>(i) + 1).toString() ==
               QString::fromStdString(jobs[i].id);
    }
    if (!same) {
        picker_->clear();
        picker_->addItem(QString::fromUtf8(mergedTitle), QString());
    }
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        const QString id = QString::fromStdString(jobs[i].id);
        const QString name = QString::fromStdString(jobs[i].name);
        const QString text =
            store_.liveStatus().contains(id) ? QString::fromUtf8(runningMark) + name : name;
        if (same) {
            // Only a text that differs is written, so entries whose mark and name are unchanged
            // are left alone.
            if (picker_->itemText(static_cast<int>(i) + 1) != text) {
                picker_->setItemText(static_cast<int>(i) + 1, text);
            }
        } else {
            picker_->addItem(text, id);
        }
    }
    // findData gives -1 for a job no longer listed, and std::max turns that into entry 0. This
    // moves just the picker; current_ is changed by setCurrent.
    const int at = current_.isMerged() ? 0 : picker_->findData(current_.id());
    if (picker_->currentIndex() != std::max(at, 0)) {
        picker_->setCurrentIndex(std::max(at, 0));
    }
    filling_ = false;
}

void SyncLogView::updateControls() {
    const bool running =
        !current_.isMerged() && store_.liveStatus().contains(QString::fromStdString(*current_.job));
    clear_->setEnabled(!current_.isMerged() && !running);
    reveal_->setToolTip(current_.isMerged() ? QStringLiteral("Reveal logs folder in %1")
                                                  .arg(QString::fromUtf8(platformText::fileManager))
                                            : QString::fromUtf8(platformText::showInFileManager));
}

// Both forms are already prepared, so switching the filter needs no new read.
void SyncLogView::showText() {
    view_->setLogText(failuresOnly_ ? shown_.failures : shown_.all);
}

// current_ is set first because the three calls after it read it. The early return spares a second
// read for the same selection. The old text stays visible until the new read delivers.
void SyncLogView::setCurrent(const LogSelection& selection) {
    if (selection == current_) {
        return;
    }
    current_ = selection;
    fillPicker();
    updateControls();
    reload();
}

void SyncLogView::setFailuresOnly(bool on) {
    if (on == failuresOnly_) {
        return;
    }
    // The field is set before the button. setChecked emits toggled, which calls this method again
    // with the same value, and that inner call returns at the check above.
    failuresOnly_ = on;
    if (failures_->isChecked() != on) {
        failures_->setChecked(on);
    }
    showText();
}

// With equal ids at most names or other job details differ, so refilling the picker is enough. If
// the selected job is gone, the view falls back to the merged log, and setCurrent then does the
// refilling. Otherwise jobs were added, removed or moved, and the selection stands.
void SyncLogView::profilesChanged() {
    auto ids = idsOf(store_);
    if (ids == jobIDs_) {
        fillPicker();
        return;
    }
    jobIDs_ = std::move(ids);
    if (current_.job && std::find(jobIDs_.begin(), jobIDs_.end(), *current_.job) == jobIDs_.end()) {
        setCurrent(LogSelection::allMerged());
        return;
    }
    fillPicker();
}

void SyncLogView::reload() {
    // Each read gets its own number, and its answer counts only while that number is the latest.
    // If read 4 for one job finishes after read 5 for another has begun, its text is dropped
    // instead of appearing under the wrong name.
    const std::uint64_t generation = ++generation_;
    // The reading function captures the log's address and copies of the id or names, not the
    // dialog, so a later change of selection or job list does not reach a worker already reading.
    SyncLog* log = &log_;
    std::function<std::string()> read;
    if (current_.job) {
        read = [log, id = *current_.job] { return log->read(id); };
    } else {
        // In list order; a job id listed twice keeps its first name.
        std::map<std::string, std::string> names;
        for (const auto& p : store_.profiles()) {
            names.emplace(p.id, p.name);
        }
        read = [log, names] { return log->readMerged(names, shownCharacters); };
    }
    // The worker that reads the log also makes both forms of the shown text, so that neither the
    // cut of a long log nor the filter's switch costs the GUI thread more than a swap.
    runTask(
        this,
        [read](std::stop_token) {
            // The log is read once and both forms come from that one text, so the filtered and the
            // full view describe the same moment.
            const std::string text = read();
            return Shown{.all = displayedText(text, false), .failures = displayedText(text, true)};
        },
        [this, generation](Shown shown) {
            if (generation != generation_) {
                return;
            }
            shown_ = std::move(shown);
            showText();
            emit loaded();
        },
        [this, generation](std::exception_ptr) {
            if (generation != generation_) {
                return;
            }
            // A failed read looks like an empty log. loaded is emitted here too, so a listener
            // hears of success and failure alike, but not of an outdated read.
            shown_ = emptyShown();
            showText();
            emit loaded();
        });
}

// A single job leads to its log file, the merged view to the folder of all logs. A notice left
// from an earlier failed attempt is hidden before the new one starts.
void SyncLogView::revealInFinder() {
    const std::filesystem::path target = current_.job ? log_.fileOf(*current_.job) : log_.jobsDir();
    revealNotice_->hide();
    // A reveal function in the options replaces the whole file manager route, including the
    // failure notice.
    if (options_.reveal) {
        options_.reveal(target);
        return;
    }
    RevealOptions reveal = options_.revealOptions;
    // The answer can arrive after the sheet has closed and deleted itself; the guarded pointer is
    // then null and the callback returns. Setting done on this copy replaces any callback it held
    // and leaves options_ unchanged.
    QPointer<SyncLogView> self = this;
    reveal.done = [self, target](RevealOutcome outcome) {
        if (!self || outcome != RevealOutcome::failed) {
            return;
        }
        self->revealNotice_->setText(
            QStringLiteral("Couldn't show %1: no file manager answered, and the folder could "
                           "not be opened.")
                .arg(QString::fromStdString(target.string())));
        self->revealNotice_->show();
    };
    revealInFiles(target, std::move(reveal));
}

// The condition that disables the button is tested again here, so a direct call cannot clear the
// merged view or the log of a running job.
void SyncLogView::clearLog() {
    if (!current_.job || store_.liveStatus().contains(QString::fromStdString(*current_.job))) {
        return;
    }
    // A read still under way would bring the old text back.
    ++generation_;
    log_.clear(*current_.job);
    // The empty text is shown directly without another read, so loaded is not emitted for a clear.
    shown_ = emptyShown();
    showText();
}

}  // namespace tarnwick::app::window
