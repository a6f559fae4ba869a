// The sync window's job list: header, rows or the empty state, and the editor sheet it opens.
#include "app/window/sync/SyncView.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

#include "app/guithread/Tasks.h"
#include "app/sync/ProfileStore.h"
#include "app/transfers/DriveService.h"
#include "app/window/chrome/Palette.h"
#include "app/window/chrome/PaneChrome.h"
#include "app/window/chrome/Symbols.h"
#include "app/window/sync/ProfileRow.h"
#include "platform/Files.h"

namespace tarnwick::app::window {

namespace {

// Shows the profile store's sync jobs as a column of rows, or an empty state when there are none,
// and turns clicks into store calls or into an editor or log sheet. Data comes back by one route:
// the store's two signals run rebuild, which brings the rows in line with the store's list, so the
// click handlers never touch a row. The saved devices arrive separately: showing the window reads
// them on a worker, and their arrival runs rebuild too. They decide whether a new job can be
// started and are handed to the editor when it opens. A timer repeats rebuild so that labels
// depending on the time keep up.
QPushButton* headerButton(const QString& text, const QString& symbol, QWidget* parent) {
    auto* button = new QPushButton(symbols::icon(symbol, tone::primary()), text, parent);
    button->setProperty("symbol", symbol);
    button->setAutoDefault(false);
    return button;
}

}  // namespace

// With no servers, serverID and serverName stay as PushProfile::make() left them. With several,
// the first one is only a starting value for the editor.
PushProfile SyncView::newJob(const std::vector<kit::ServerConnection>& servers) {
    PushProfile p = PushProfile::make();
    p.name = "New Sync Job";
    if (!servers.empty()) {
        p.serverID = servers.front().id;
        p.serverName = servers.front().name;
    }
    p.driveName.clear();
    p.remoteDir = "/";
    p.policy = PushProfile::Policy::newerWins;
    p.schedule = PushProfile::Schedule::manual();
    return p;
}

// Whatever is not reset here is carried over, policy and schedule included. The new id makes
// saveEdited append the copy instead of replacing the original. Names are not checked for
// duplicates: copying "Photos" twice gives "Photos copy" both times, and copying the copy gives
// "Photos copy copy".
PushProfile SyncView::duplicateOf(const PushProfile& job) {
    PushProfile copy = job;
    copy.id = platform::randomUUIDString();
    copy.name = job.name + " copy";
    copy.lastRun.reset();
    copy.lastResult.reset();
    return copy;
}

// The store is dereferenced in the initialiser list, so options.profiles must not be null. It is
// read from options_ because the parameter has been moved from by then, which works only while
// options_ is declared before profiles_ in the class.
SyncView::SyncView(Options options, QWidget* parent)
    : QWidget(parent), options_(std::move(options)), profiles_(*options_.profiles) {
    setWindowTitle(QStringLiteral("Sync"));
    setMinimumSize(minimumWidth, minimumHeight);
    resize(defaultWidth, defaultHeight);
    fillAppBackground(*this);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* header = new QWidget(this);
    fillPanelBackground(*header);
    auto* headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(12, 12, 12, 12);
    headerRow->addWidget(
        symbolLabel(QStringLiteral("arrow.triangle.2.circlepath"), 16, tone::primary(), header));
    auto* title = new QLabel(QStringLiteral("Sync"), header);
    title->setFont(type::headline(title->font()));
    headerRow->addWidget(title);
    headerRow->addStretch(1);
    logs_ = headerButton(QStringLiteral("Logs"), QStringLiteral("doc.text"), header);
    connect(logs_, &QPushButton::clicked, this, [this] { showLogs(std::nullopt); });
    headerRow->addWidget(logs_);
    new_ = headerButton(QStringLiteral("New"), QStringLiteral("plus"), header);
    connect(new_, &QPushButton::clicked, this, &SyncView::startNewJob);
    headerRow->addWidget(new_);
    column->addWidget(header);
    column->addWidget(divider(Qt::Horizontal, this));

    content_ = new QStackedWidget(this);
    list_ = new QScrollArea(content_);
    list_->setWidgetResizable(true);
    list_->setFrameShape(QFrame::NoFrame);
    list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* rows = new QWidget;
    rows->setAutoFillBackground(false);
    rowsLayout_ = new QVBoxLayout(rows);
    rowsLayout_->setContentsMargins(14, 6, 14, 6);
    rowsLayout_->setSpacing(0);
    // This stretch must remain the last item: it keeps a short list at the top, and rebuild
    // computes its insert position from it.
    rowsLayout_->addStretch(1);
    list_->setWidget(rows);
    list_->viewport()->setAutoFillBackground(false);
    content_->addWidget(list_);

    // The empty state: a symbol, a title, a description and, with a saved device, a button.
    empty_ = new QWidget(content_);
    auto* emptyColumn = new QVBoxLayout(empty_);
    emptyColumn->addStretch(1);
    auto* emptyIcon =
        symbolLabel(QStringLiteral("arrow.triangle.2.circlepath"), 40, tone::secondary(), empty_);
    emptyIcon->setAlignment(Qt::AlignCenter);
    emptyColumn->addWidget(emptyIcon);
    emptyTitle_ = new QLabel(QStringLiteral("No Sync Jobs"), empty_);
    QFont titleFont = emptyTitle_->font();
    titleFont.setPixelSize(17);
    titleFont.setWeight(QFont::DemiBold);
    emptyTitle_->setFont(titleFont);
    emptyTitle_->setAlignment(Qt::AlignCenter);
    emptyColumn->addWidget(emptyTitle_);
    emptyText_ = new QLabel(empty_);
    emptyText_->setWordWrap(true);
    emptyText_->setAlignment(Qt::AlignCenter);
    emptyText_->setFixedWidth(420);
    setTextColor(*emptyText_, tone::secondary());
    emptyColumn->addWidget(emptyText_, 0, Qt::AlignHCenter);
    emptyNew_ = new QPushButton(QStringLiteral("New Sync Job"), empty_);
    makeProminent(emptyNew_);
    emptyNew_->setAutoDefault(false);
    connect(emptyNew_, &QPushButton::clicked, this, &SyncView::startNewJob);
    emptyColumn->addWidget(emptyNew_, 0, Qt::AlignHCenter);
    emptyColumn->addStretch(1);
    content_->addWidget(empty_);
    column->addWidget(content_, 1);

    connect(&profiles_, &ProfileStore::profilesChanged, this, &SyncView::rebuild);
    connect(&profiles_, &ProfileStore::liveStatusChanged, this, &SyncView::rebuild);
    // A "Next" label whose time has come reads "Due now" after the next redraw.
    auto* minute = new QTimer(this);
    // A label can lag by up to about one interval: with ticks at 40 seconds past the minute, a job
    // due at 12:00:00 changes its label at 12:00:40.
    minute->setInterval(60000);
    connect(minute, &QTimer::timeout, this, &SyncView::rebuild);
    minute->start();
    // servers_ is still empty here, so the window starts with New disabled and the text asking for
    // a connection, until the read begun by showEvent comes back.
    rebuild();
}

SystemTime SyncView::now() const {
    return options_.clock ? options_.clock() : std::chrono::system_clock::now();
}

// Every show reads the devices again, so one added while the window was hidden is picked up.
void SyncView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    reloadServers();
}

// The worker captures only the devices source, not the view, so it touches no widget. Both
// callbacks test the QPointer, which turns null if the view is destroyed during the read.
void SyncView::reloadServers() {
    QPointer<SyncView> self(this);
    runTask(
        this,
        [devices = options_.sources.devices](std::stop_token) {
            return devices ? devices->servers() : std::vector<kit::ServerConnection>{};
        },
        [self](std::vector<kit::ServerConnection> servers) {
            if (!self) {
                return;
            }
            self->servers_ = std::move(servers);
            // The controls are updated before the signal, so a listener already finds them
            // matching the new devices.
            self->rebuild();
            emit self->serversLoaded();
        },
        [self](std::exception_ptr) {
            // An unreadable keychain counts as no saved device.
            if (!self) {
                return;
            }
            // Devices from an earlier successful read are dropped as well, which disables New
            // again.
            self->servers_.clear();
            self->rebuild();
            emit self->serversLoaded();
        });
}

bool SyncView::showsEmptyState() const {
    return content_->currentWidget() == empty_;
}

// One row per job, kept for as long as the job is listed and updated in place: a row made anew
// would lose a click in progress on it and close its open menu. Rows come and go only with jobs.
void SyncView::rebuild() {
    const bool haveServers = !servers_.empty();
    new_->setEnabled(haveServers);
    emptyText_->setText(
        haveServers
            ? QStringLiteral("Sync a local folder to a NAS share on a schedule (one-way). "
                             "The local source is never modified, deleted, or renamed.")
            : QStringLiteral("Add a NAS connection first, then create a one-way sync job."));
    emptyNew_->setVisible(haveServers);

    // Read once, so that every row is worked out against the same moment.
    const SystemTime at = now();
    const auto& live = profiles_.liveStatus();
    // Starts as all current rows; each job takes its own row out, and what is left belongs to jobs
    // no longer listed. With rows A, B, C and jobs C, A, D, the new list is C, A and a fresh D,
    // and B stays in unused.
    QList<ProfileRow*> unused = rows_;
    QList<ProfileRow*> rows;
    for (const auto& job : profiles_.profiles()) {
        ProfileRow::Options rowOptions{
            .now = at, .timeZone = options_.timeZone, .locale = options_.locale};
        const QString id = QString::fromStdString(job.id);
        if (live.contains(id)) {
            rowOptions.liveStatus = live.value(id);
        }
        // Matching by id lets a renamed or moved job keep its row.
        const auto kept = std::find_if(unused.begin(), unused.end(), [&](ProfileRow* row) {
            return row->profile().id == job.id;
        });
        if (kept != unused.end()) {
            ProfileRow* row = *kept;
            unused.erase(kept);
            row->refresh(job, std::move(rowOptions));
            rows << row;
            continue;
        }
        auto* row = new ProfileRow(job, std::move(rowOptions), list_->widget());
        // The handlers ask the row for its profile when the click comes. The row outlives many
        // edits, and a job captured here would be the one from when the row was made.
        connect(row, &ProfileRow::runRequested, this, [this, row] { runJob(row->profile()); });
        connect(row, &ProfileRow::editRequested, this, [this, row] { editJob(row->profile()); });
        connect(row, &ProfileRow::cloneRequested, this,
                [this, row] { duplicateJob(row->profile()); });
        connect(row, &ProfileRow::deleteRequested, this,
                [this, row] { deleteJob(row->profile()); });
        connect(row, &ProfileRow::cancelRequested, this,
                [this, row] { cancelJob(row->profile()); });
        connect(row, &ProfileRow::logsRequested, this,
                [this, row] { showLogs(row->profile().id); });
        rows << row;
    }
    // A job's row goes once the event that may have come from one of its buttons has been handled.
    for (auto* row : unused) {
        // deleteLater keeps the row alive until the event loop runs again, so it is taken out of
        // the layout and hidden now.
        rowsLayout_->removeWidget(row);
        row->hide();
        row->deleteLater();
    }
    // This compares pointers and order. When rows were only refreshed the lists are equal and the
    // layout is left alone; a job added, removed or moved makes them differ, and all rows are laid
    // out again.
    if (rows != rows_) {
        for (auto* row : rows) {
            rowsLayout_->removeWidget(row);
        }
        for (auto* row : rows) {
            // count() - 1 is the index of the trailing stretch. With only the stretch left,
            // count() is 1 and the first row goes to 0, the next to 1, so list order is kept.
            rowsLayout_->insertWidget(rowsLayout_->count() - 1, row);
        }
        rows_ = std::move(rows);
    }
    // The choice depends on jobs alone: existing jobs stay listed even when no device could be
    // read.
    content_->setCurrentWidget(profiles_.profiles().empty() ? empty_ : list_);
}

// Nothing is stored yet; the job lives only in the editor until its saved signal leads to
// saveEdited.
void SyncView::startNewJob() {
    openEditor(newJob(servers_), true);
}

void SyncView::editJob(const PushProfile& job) {
    openEditor(job, false);
}

void SyncView::duplicateJob(const PushProfile& job) {
    openEditor(duplicateOf(job), true);
}

// The id is looked up at the time of saving; the isNew flag given to the editor plays no part. A
// job removed from the store while its editor was open is therefore added again.
void SyncView::saveEdited(const PushProfile& job) {
    const auto& list = profiles_.profiles();
    const bool stored =
        std::any_of(list.begin(), list.end(), [&](const PushProfile& p) { return p.id == job.id; });
    if (stored) {
        profiles_.update(job);
    } else {
        profiles_.add(job);
    }
}

void SyncView::runJob(const PushProfile& job) {
    profiles_.run(job);
}

// If the store signals during this call, rebuild runs before it returns. The row that sent the
// request is then only scheduled for deletion, so it still exists while its signal handler
// unwinds.
void SyncView::deleteJob(const PushProfile& job) {
    profiles_.deleteJob(job);
}

void SyncView::cancelJob(const PushProfile& job) {
    profiles_.cancel(job);
}

// The log viewer as a sheet over this window, on one job's log or on all of them merged.
void SyncView::showLogs(const std::optional<std::string>& jobID) {
    // An open sheet is only brought forward: it keeps its selection and jobID is ignored. The
    // QPointer turns null once the sheet has deleted itself, which lets the next call open a new
    // one.
    if (logView_) {
        logView_->raise();
        return;
    }
    logView_ = SyncLogView::present(
        {.store = &profiles_,
         .log = options_.log,
         .selection = jobID ? LogSelection::ofJob(*jobID) : LogSelection::allMerged()},
        this);
}

// One editor at a time, as a sheet over this window; it goes when it closes.
void SyncView::openEditor(PushProfile job, bool isNew) {
    // The job passed in is dropped when an editor is open: asking for B while A is being edited
    // raises A. WA_DeleteOnClose below clears editor_ after closing and so makes room for the
    // next.
    if (editor_) {
        editor_->raise();
        return;
    }
    auto* editor = new ProfileEditor({.profile = std::move(job),
                                      .isNew = isNew,
                                      .servers = servers_,
                                      .sources = options_.sources},
                                     this);
    editor->setAttribute(Qt::WA_DeleteOnClose);
    QPointer<SyncView> self(this);
    connect(editor, &ProfileEditor::saved, this, [self](const PushProfile& saved) {
        if (self) {
            self->saveEdited(saved);
        }
    });
    editor_ = editor;
    // open() returns at once; the result arrives later through saved, and closing without saving
    // changes nothing here.
    editor->open();
}

}  // namespace tarnwick::app::window
