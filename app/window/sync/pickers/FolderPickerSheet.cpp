// The folder pickers' shared sheet: its layout, the row drawing, navigation and the listing
// generation.
#include "app/window/sync/pickers/FolderPickerSheet.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyledItemDelegate>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/guithread/ListingOrder.h"
#include "app/guithread/QtText.h"
#include "app/guithread/Tasks.h"
#include "app/window/chrome/Palette.h"
#include "app/window/chrome/PaneChrome.h"
#include "app/window/chrome/Symbols.h"

namespace tarnwick::app::window {

// Lets the user walk a folder tree one level at a time and hands the chosen path to a callback.
// Going home, opening a crumb and clicking a row all set path_ first and then start a listing,
// because the listing job is built from path_. The job runs on a worker, and its names or its
// failure come back through setFolders. State changes end in refresh, which derives the controls
// from path_, folders_, loading_ and loadError_, so those fields must be set before it runs. A
// generation counter shared by all listings keeps a late answer from overwriting the folder now
// open.
void sortFolderNames(std::vector<QString>& names) {
    sortByKey(names, [](const QString& name) { return listingKey(name); });
}

namespace {

// The 16-pixel folder symbol is centred in this height, which leaves (28 - 16) / 2 = 6 pixels
// above and below it.
constexpr int rowHeight = 28;

// A folder row: the folder symbol in the accent colour, the name on one line, a chevron at the
// end; the whole row lights up under the pointer, since a click anywhere in it enters the folder.
class FolderRowDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    // The height must be the same for every row, since the list is set to uniform item sizes and
    // may measure just one of them.
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const override {
        return {option.rect.width(), rowHeight};
    }

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override {
        // The painter is shared with the other rows, so the pen and font set below are undone at
        // the end.
        painter->save();
        const QRect r = option.rect;
        if (option.state & QStyle::State_MouseOver) {
            painter->fillRect(r, QColor(255, 255, 255, 14));
        }
        // The symbols are requested for the device's pixel ratio, while all positions here stay in
        // logical pixels.
        const qreal ratio = painter->device()->devicePixelRatioF();
        const QPixmap folder =
            symbols::pixmap(QStringLiteral("folder.fill"), 16, Color::accent(), ratio);
        painter->drawPixmap(r.left() + 12, r.top() + (r.height() - 16) / 2, folder);
        const QPixmap chevron =
            symbols::pixmap(QStringLiteral("chevron.right"), 10, tone::tertiary(), ratio);
        // QRect::right() is left + width - 1. For a row at 0 that is 400 wide, right() is 399 and
        // the chevron starts at 377; the text then starts at 36 and is 377 - 8 - 36 = 333 wide,
        // ending 8 pixels before the chevron.
        const int chevronX = r.right() - 12 - 10;
        painter->drawPixmap(chevronX, r.top() + (r.height() - 10) / 2, chevron);
        const QRect text(r.left() + 12 + 16 + 8, r.top(), chevronX - 8 - (r.left() + 36),
                         r.height());
        painter->setPen(tone::primary());
        painter->setFont(option.font);
        const QString name = index.data(Qt::DisplayRole).toString();
        // Only the drawing is shortened. The item keeps the full name, which is what enterFolder
        // receives on a click.
        painter->drawText(text, Qt::AlignVCenter | Qt::AlignLeft,
                          option.fontMetrics.elidedText(name, Qt::ElideRight, text.width()));
        painter->restore();
    }
};

// setLayout gives the layout to the bar and makes the widgets in it the bar's children, whatever
// parent they were created with. The caller may keep adding to the layout afterwards, as
// addHeaderControl does.
QWidget* paddedBar(QWidget* parent, QLayout* content, int horizontal, int vertical) {
    auto* bar = new QWidget(parent);
    content->setContentsMargins(horizontal, vertical, horizontal, vertical);
    bar->setLayout(content);
    return bar;
}

}  // namespace

FolderPickerSheet::FolderPickerSheet(const Look& look, OnChoose onChoose, QWidget* parent)
    : QDialog(parent),
      onChoose_(std::move(onChoose)),
      title_(new QLabel(look.title, this)),
      spinner_(busyIndicator(this)),
      home_(symbolButton(look.homeSymbol, QString(), this)),
      list_(new QListWidget(this)),
      empty_(new QLabel(this)),
      footer_(new ElidedLabel(Qt::ElideLeft, this)),
      cancel_(new QPushButton(tr("Cancel"), this)),
      choose_(new QPushButton(tr("Choose This Folder"), this)) {
    setWindowTitle(look.title);
    setWindowModality(Qt::WindowModal);
    setFixedSize(sheetWidth, sheetHeight);
    fillAppBackground(*this);

    // Header: the symbol and title, then the spinner while loading, then any controls.
    auto* symbol = new QLabel(this);
    symbol->setPixmap(symbols::pixmap(look.symbol, 16, tone::primary(), devicePixelRatioF()));
    title_->setFont(type::headline(font()));
    title_->setTextFormat(Qt::PlainText);
    header_ = new QHBoxLayout;
    header_->setSpacing(8);
    header_->addWidget(symbol);
    header_->addWidget(title_);
    header_->addStretch(1);
    header_->addWidget(spinner_);
    QWidget* header = paddedBar(this, header_, 12, 12);
    fillPanelBackground(*header);
    spinner_->hide();

    // Crumb bar: the home button, then a chevron and a button per crumb; the crumbs scroll to
    // their end when they are wider than the sheet, the home button stays.
    auto* crumbContent = new QWidget;
    crumbRow_ = new QHBoxLayout(crumbContent);
    crumbRow_->setContentsMargins(0, 0, 0, 0);
    crumbRow_->setSpacing(4);
    // Crumbs are inserted in front of this stretch, which keeps a short trail at the left.
    crumbRow_->addStretch(1);
    auto* crumbScroll = new QScrollArea(this);
    crumbScroll->setWidget(crumbContent);
    crumbScroll->setWidgetResizable(true);
    crumbScroll->setFrameShape(QFrame::NoFrame);
    crumbScroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    crumbScroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    crumbScroll->setFixedHeight(home_->sizeHint().height());
    crumbScroll->viewport()->setAutoFillBackground(false);
    crumbContent->setAutoFillBackground(false);
    // The scroll range grows only once the layout has measured the new crumbs, so scrolling from
    // rebuildCrumbs would use the old maximum. Waiting for rangeChanged gives the real one.
    connect(crumbScroll->horizontalScrollBar(), &QScrollBar::rangeChanged, crumbScroll,
            [crumbScroll](int, int max) { crumbScroll->horizontalScrollBar()->setValue(max); });
    auto* crumbLayout = new QHBoxLayout;
    crumbLayout->setSpacing(4);
    crumbLayout->addWidget(home_);
    crumbLayout->addWidget(crumbScroll, 1);
    QWidget* crumbBar = paddedBar(this, crumbLayout, 12, 6);

    // The folder list, with the empty text over it.
    list_->setItemDelegate(new FolderRowDelegate(list_));
    list_->setFrameShape(QFrame::NoFrame);
    // A row is entered by a click, not selected, and the list takes no keyboard focus.
    list_->setSelectionMode(QAbstractItemView::NoSelection);
    list_->setFocusPolicy(Qt::NoFocus);
    list_->setMouseTracking(true);
    list_->setUniformItemSizes(true);
    list_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list_->viewport()->setAutoFillBackground(false);
    list_->setAutoFillBackground(false);
    empty_->setFont(type::callout(font()));
    // A failure message with angle brackets in it could otherwise be taken for rich text.
    empty_->setTextFormat(Qt::PlainText);
    empty_->setWordWrap(true);
    empty_->setAlignment(Qt::AlignCenter);
    // The label shares the list's grid cell and lies over it, so it would otherwise catch clicks
    // and wheel events meant for the list.
    empty_->setAttribute(Qt::WA_TransparentForMouseEvents);
    empty_->setContentsMargins(24, 0, 24, 0);
    QPalette emptyPalette = empty_->palette();
    emptyPalette.setColor(QPalette::WindowText, tone::secondary());
    empty_->setPalette(emptyPalette);
    auto* body = new QGridLayout;
    body->setContentsMargins(0, 0, 0, 0);
    body->addWidget(list_, 0, 0);
    body->addWidget(empty_, 0, 0, Qt::AlignCenter);
    connect(list_, &QListWidget::itemClicked, this,
            [this](QListWidgetItem* item) { enterFolder(item->text()); });

    // Footer: the path (its end stays visible), Cancel (Escape) and Choose (Return).
    footer_->setFont(type::caption(font()));
    footer_->setColor(tone::secondary());
    footer_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    // Push buttons in a dialog are auto-default unless told otherwise, and a focused Cancel would
    // then take Return away from Choose.
    cancel_->setAutoDefault(false);
    choose_->setAutoDefault(false);
    choose_->setDefault(true);
    makeProminent(choose_);
    auto* footerRow = new QHBoxLayout;
    footerRow->setSpacing(8);
    footerRow->addWidget(footer_, 1);
    footerRow->addWidget(cancel_);
    footerRow->addWidget(choose_);
    QWidget* footer = paddedBar(this, footerRow, 12, 12);
    fillPanelBackground(*footer);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(header);
    layout->addWidget(divider(Qt::Horizontal, this));
    layout->addWidget(crumbBar);
    layout->addWidget(divider(Qt::Horizontal, this));
    layout->addLayout(body, 1);
    layout->addWidget(divider(Qt::Horizontal, this));
    layout->addWidget(footer);

    connect(home_, &QToolButton::clicked, this, &FolderPickerSheet::goHome);
    connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
    connect(choose_, &QPushButton::clicked, this, &FolderPickerSheet::choose);
    // finished follows both accept and reject, so letGo runs whichever way the sheet closes. The
    // flag is set before the call and limits it to once in the sheet's life, even if the sheet is
    // shown and closed again.
    connect(this, &QDialog::finished, this, [this] {
        if (!dismissed_) {
            dismissed_ = true;
            letGo();
        }
    });
}

FolderPickerSheet::~FolderPickerSheet() = default;

void FolderPickerSheet::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // The first listing waits for the first show because a call made in the constructor would not
    // reach anything a subclass overrides. refresh comes first so that crumbs and footer are
    // filled in before any answer arrives. Later shows keep what is there.
    if (!started_) {
        started_ = true;
        refresh();
        loadFolders();
    }
}

// The path moves before the listing has succeeded, and a failure does not move it back: the crumbs
// and footer then name the folder that could not be listed.
void FolderPickerSheet::goHome() {
    setPath(homePath());
    listFolders();
}

void FolderPickerSheet::openCrumb(const QString& path) {
    setPath(path);
    listFolders();
}

// childPath is evaluated before setPath assigns path_, so the name is joined to the folder being
// left.
void FolderPickerSheet::enterFolder(const QString& name) {
    setPath(childPath(name));
    listFolders();
}

// The check is repeated here for callers other than the button, which refresh disables by the same
// test. The callback runs before accept, and so before letGo.
void FolderPickerSheet::choose() {
    if (!canChoose()) {
        return;
    }
    if (onChoose_) {
        onChoose_(path_);
    }
    accept();
}

// One listing:
//   GUI:    take a generation, show the spinner (the rows shown stay);
//   worker: list the folder, keep its subfolders;
//   GUI:    a listing that is no longer the newest changes nothing; the newest shows its folders
//           sorted, or on failure empties the list and shows its failure text, and hides the
//           spinner.
void FolderPickerSheet::listFolders() {
    // Without a job nothing is started: the generation and loading_ keep their values, and
    // listingUnavailable deals with the case.
    std::optional<ListJob> job = listingJob(path_);
    if (!job) {
        listingUnavailable();
        return;
    }
    // Both callbacks compare their captured number with the latest. If folder A takes 1 and folder
    // B then takes 2, A's answer finds 1 != 2 and returns, and the spinner stays until B's answer
    // comes.
    const std::uint64_t generation = ++generation_;
    loading_ = true;
    refresh();
    runTask(
        this, std::move(*job),
        [this, generation](std::vector<QString> names) {
            if (generation != generation_) {
                return;
            }
            sortFolderNames(names);
            // Both fields are set before setFolders, whose refresh reads them; the other way
            // round, the spinner and an old error would stay on screen.
            loading_ = false;
            loadError_.reset();
            setFolders(std::move(names));
        },
        [this, generation](std::exception_ptr error) {
            if (generation != generation_) {
                return;
            }
            loading_ = false;
            loadError_ = failureText(error);
            setFolders({});
        });
}

// An empty result is allowed: refresh then falls back to the ordinary text for a folder without
// subfolders.
std::optional<QString> FolderPickerSheet::failureText(std::exception_ptr error) const {
    return messageOf(error);
}

void FolderPickerSheet::setPath(const QString& path) {
    path_ = path;
    refresh();
}

// folders_ decides whether the empty text shows, while the list widget holds the rows, so both are
// replaced together. Names are shown in the order given; sorting is up to the caller.
void FolderPickerSheet::setFolders(std::vector<QString> folders) {
    folders_ = std::move(folders);
    list_->clear();
    for (const QString& name : folders_) {
        list_->addItem(name);
    }
    refresh();
}

// The message can be seen only while there are no folders and no listing is running, since refresh
// hides its label otherwise.
void FolderPickerSheet::setLoadError(std::optional<QString> error) {
    loadError_ = std::move(error);
    refresh();
}

// Controls line up after the spinner in the order they are added, and the header bar becomes their
// parent.
void FolderPickerSheet::addHeaderControl(QWidget* control) {
    header_->addWidget(control);
}

void FolderPickerSheet::refresh() {
    spinner_->setVisible(loading_);
    empty_->setVisible(folders_.empty() && !loading_);
    empty_->setText(loadError_.value_or(tr("No subfolders here")));
    footer_->setText(footerText());
    choose_->setEnabled(canChoose());
    rebuildCrumbs();
    // Sent last, so a listener finds the controls already up to date.
    emit stateChanged();
}

void FolderPickerSheet::rebuildCrumbs() {
    // Later, not now: the crumb being clicked may be one of them.
    for (QWidget* w : crumbWidgets_) {
        crumbRow_->removeWidget(w);
        w->hide();
        w->deleteLater();
    }
    // Both lists are emptied at once, since their pointers would dangle after the delayed
    // deletion.
    crumbWidgets_.clear();
    crumbButtons_.clear();
    // Each crumb takes two places, chevron then button: the first gets 0 and 1, the second 2 and
    // 3, and the stretch moves along behind them.
    int at = 0;
    for (const Crumb& crumb : crumbs()) {
        auto* chevron = new QLabel;
        chevron->setPixmap(symbols::pixmap(QStringLiteral("chevron.right"), 9, tone::tertiary(),
                                           devicePixelRatioF()));
        auto* button = new QToolButton;
        button->setAutoRaise(true);
        button->setText(crumb.name);
        button->setFocusPolicy(Qt::NoFocus);
        button->setToolButtonStyle(Qt::ToolButtonTextOnly);
        QFont f = font();
        // The crumb for the current folder is the one whose id equals path_ exactly, so an id must
        // be spelled the same way as the path it opens.
        f.setWeight(crumb.id == path_ ? QFont::DemiBold : QFont::Normal);
        button->setFont(f);
        // Copied because crumb refers into the list being looped over, which need not last until
        // the click.
        const QString target = crumb.id;
        connect(button, &QToolButton::clicked, this, [this, target] { openCrumb(target); });
        crumbRow_->insertWidget(at++, chevron);
        crumbRow_->insertWidget(at++, button);
        crumbWidgets_ << chevron << button;
        crumbButtons_ << button;
    }
}

}  // namespace tarnwick::app::window
