// The Recycle Bin sheet's layout, its rows and its two confirmations.
#include "app/window/main/recyclebin/RecycleBinView.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QShowEvent>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>
#include <utility>

#include "app/guithread/QtText.h"
#include "app/transfers/DriveStore.h"
#include "app/window/chrome/FileKinds.h"
#include "app/window/chrome/Palette.h"
#include "app/window/chrome/PaneChrome.h"
#include "app/window/chrome/Symbols.h"

namespace tarnwick::app::window {

namespace {

// Draws a window-modal sheet from what the store holds and passes each action back to the store.
// The store's three change signals lead to updateTitle(), updateError() and updateRows(), which
// read the store afresh, and the constructor calls them once for the first filling. A row's
// buttons emit the row's node; a restore goes straight to the store, while the permanent actions
// first open a message box and reach the store from its finished handler. The state kept here
// beside the row widgets is which confirmation is open and for which item.
void setTextColour(QWidget& widget, const QColor& colour) {
    QPalette palette = widget.palette();
    // Labels draw their text with WindowText and buttons with ButtonText, so both roles are set
    // and one helper serves either kind. With no colour group named, the colour holds for the
    // disabled state too.
    palette.setColor(QPalette::WindowText, colour);
    palette.setColor(QPalette::ButtonText, colour);
    widget.setPalette(palette);
}

// A destructive button's title in red while it is enabled; dimmed as any other when disabled.
void markDestructive(QWidget& button) {
    QPalette palette = button.palette();
    // The Disabled group is left out on purpose of the dimming: setting the role without a group
    // would paint a disabled button red as well.
    for (auto group : {QPalette::Active, QPalette::Inactive}) {
        palette.setColor(group, QPalette::ButtonText, tone::red());
    }
    button.setPalette(palette);
}

QToolButton* rowButton(const QString& title, QWidget* parent) {
    auto* button = new QToolButton(parent);
    button->setText(title);
    button->setAutoRaise(true);
    button->setToolButtonStyle(Qt::ToolButtonTextOnly);
    // Neither Tab nor a click moves the focus to a row's button, so the keyboard cannot set off a
    // row's action.
    button->setFocusPolicy(Qt::NoFocus);
    return button;
}

QLabel* symbolImage(const QString& symbol, int size, const QColor& colour, QWidget* parent) {
    auto* label = new QLabel(parent);
    // The pixmap is drawn for the parent's device pixel ratio to stay sharp on a scaled screen, so
    // the parent must not be null.
    label->setPixmap(symbols::pixmap(symbol, size, colour, parent->devicePixelRatioF()));
    // A finished pixmap cannot tell which symbol it came from, so the name is kept beside it as a
    // dynamic property.
    label->setProperty("symbol", symbol);
    return label;
}

}  // namespace

// ---- RecycleBinRow -----------------------------------------------------------------------------

QString RecycleBinRow::symbolFor(const kit::DriveNode& node) {
    return node.isDir ? QStringLiteral("folder.fill") : QStringLiteral("doc");
}

// The row works from its own copy of the node, so it stays valid after the store replaces its
// list. The copy must be made before the body runs, since symbol() reads it.
RecycleBinRow::RecycleBinRow(const kit::DriveNode& node, QWidget* parent)
    : QWidget(parent),
      node_(node),
      name_(new ElidedLabel(Qt::ElideRight, this)),
      size_(new QLabel(this)),
      restore_(rowButton(tr("Restore"), this)),
      delete_(rowButton(tr("Delete Forever"), this)) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(12, 4, 12, 4);
    layout->setSpacing(10);
    layout->addWidget(
        symbolImage(symbol(), 16, node_.isDir ? Color::accent() : tone::secondary(), this));
    // The name verbatim, on one line however long.
    name_->setText(q(node_.name));
    name_->setToolTip(q(node_.name));
    name_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    // The stretch of 1 gives the name all the spare width; the size and the two buttons keep to
    // what they need, and a name too long is cut at the right.
    layout->addWidget(name_, 1);

    // The caption font's digits are of one width already.
    size_->setFont(type::caption(font()));
    size_->setTextFormat(Qt::PlainText);
    size_->setText(window::sizeText(node_.size, node_.isDir));
    setTextColour(*size_, tone::secondary());
    layout->addWidget(size_);
    // A hidden widget takes no room in the layout, so a folder's buttons move up to its name.
    size_->setVisible(!node_.isDir);

    markDestructive(*delete_);
    layout->addWidget(restore_);
    layout->addWidget(delete_);
    // Both signals carry a reference to the row's own node_, so the row has to stay alive until
    // the receivers return; updateRows() sees to that.
    connect(restore_, &QToolButton::clicked, this, [this] { emit restoreRequested(node_); });
    connect(delete_, &QToolButton::clicked, this, [this] { emit deleteRequested(node_); });
}

QString RecycleBinRow::nameText() const {
    return name_->text();
}

QString RecycleBinRow::sizeText() const {
    return size_->text();
}

bool RecycleBinRow::showsSize() const {
    // isHidden() reads the label's own flag. isVisible() would also be false whenever the sheet
    // itself is not on screen.
    return !size_->isHidden();
}

// ---- RecycleBinView ----------------------------------------------------------------------------

QString RecycleBinView::titleFor(const std::optional<kit::Drive>& drive) {
    return QStringLiteral("Recycle Bin \u2014 ") + (drive ? q(drive->name) : QString());
}

QString RecycleBinView::deleteForeverTitle(const QString& name) {
    // The name is joined on rather than put in with arg(), so a name that holds "%1" comes out
    // unchanged. For a.txt the title reads: Permanently delete “a.txt”?
    return QStringLiteral("Permanently delete \u201C") + name + QStringLiteral("\u201D?");
}

QString RecycleBinView::emptyTitle() {
    return QStringLiteral("Permanently delete everything in the Recycle Bin?");
}

// The store is held by reference and must outlive the sheet. Members are initialised in the order
// the class declares them, so errorArea_ has to stay declared before errorText_, and list_ before
// listLayout_, which are built on them.
RecycleBinView::RecycleBinView(DriveStore& store, QWidget* parent)
    : QDialog(parent),
      store_(store),
      title_(new QLabel(this)),
      empty_(new QPushButton(tr("Empty Recycle Bin"), this)),
      done_(new QPushButton(tr("Done"), this)),
      errorArea_(new QWidget(this)),
      errorText_(new QLabel(errorArea_)),
      body_(new QStackedWidget(this)),
      placeholder_(new EmptyHint(this)),
      list_(new QWidget(this)),
      listLayout_(new QVBoxLayout(list_)) {
    setWindowTitle(tr("Recycle Bin"));
    setWindowModality(Qt::WindowModal);
    setMinimumSize(minimumWidth, minimumHeight);
    fillAppBackground(*this);

    // Header: the title, then "Empty Recycle Bin" and "Done" at the right.
    auto* header = new QWidget(this);
    fillPanelBackground(*header);
    auto* headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(12, 12, 12, 12);
    headerRow->addWidget(symbolImage(QStringLiteral("trash"), 16, tone::primary(), header));
    title_->setFont(type::headline(font()));
    title_->setTextFormat(Qt::PlainText);
    headerRow->addWidget(title_);
    headerRow->addStretch(1);
    markDestructive(*empty_);
    // A push button in a dialog is auto-default unless told otherwise, and would then take over
    // Return whenever it has the focus.
    empty_->setAutoDefault(false);
    // Fusion leaves a long title no room beside the frame.
    empty_->setMinimumWidth(empty_->sizeHint().width() + 16);
    headerRow->addWidget(empty_);
    // Return presses "Done", which closes the sheet.
    done_->setAutoDefault(false);
    done_->setDefault(true);
    headerRow->addWidget(done_);

    // The error line, shown while the store has an error text, with its own divider below.
    auto* errorColumn = new QVBoxLayout(errorArea_);
    // The margins, symbol, text and divider all live inside errorArea_, so hiding that one widget
    // removes the whole line and leaves no gap.
    errorColumn->setContentsMargins(0, 0, 0, 0);
    errorColumn->setSpacing(0);
    auto* errorRow = new QHBoxLayout;
    errorRow->setContentsMargins(12, 6, 12, 6);
    errorRow->setSpacing(6);
    errorRow->addWidget(
        symbolImage(QStringLiteral("exclamationmark.triangle.fill"), 12, tone::red(), errorArea_),
        0, Qt::AlignTop);
    errorText_->setFont(type::caption(font()));
    errorText_->setTextFormat(Qt::PlainText);
    errorText_->setWordWrap(true);
    // The message can be selected with the mouse and so copied; as plain text, none of it is read
    // as markup.
    errorText_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    setTextColour(*errorText_, tone::red());
    errorRow->addWidget(errorText_, 1);
    errorColumn->addLayout(errorRow);
    errorColumn->addWidget(divider(Qt::Horizontal, errorArea_));

    // The body: the placeholder while the bin is empty, else the rows in the store's order.
    placeholder_->setContent(tr("Recycle Bin is empty"), QStringLiteral("trash"));
    auto* placeholderPage = new QWidget(this);
    auto* centred = new QVBoxLayout(placeholderPage);
    centred->addStretch(1);
    centred->addWidget(placeholder_, 0, Qt::AlignHCenter);
    centred->addStretch(1);
    listLayout_->setContentsMargins(0, 4, 0, 4);
    listLayout_->setSpacing(0);
    // This stretch must stay the last item. It takes up the spare height, so a few rows sit
    // together at the top; updateRows() inserts by index from 0 instead of appending, which would
    // put rows below it.
    listLayout_->addStretch(1);
    auto* scroll = new QScrollArea(this);
    scroll->setWidget(list_);
    // The list is kept as wide as the viewport, so a long name is cut short instead of widening
    // the list, and no horizontal bar is needed.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The sheet's background shows through the list.
    scroll->viewport()->setAutoFillBackground(false);
    // QScrollArea::setWidget() turns this fill on for the widget it is given, so it has to be
    // turned off after that call.
    list_->setAutoFillBackground(false);
    // The order of these two pages is fixed: updateRows() and showsPlaceholder() take index 0 for
    // the placeholder and 1 for the list.
    body_->addWidget(placeholderPage);
    body_->addWidget(scroll);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(header);
    column->addWidget(divider(Qt::Horizontal, this));
    column->addWidget(errorArea_);
    column->addWidget(body_, 1);

    connect(empty_, &QPushButton::clicked, this, &RecycleBinView::askEmpty);
    connect(done_, &QPushButton::clicked, this, &QDialog::accept);
    connect(&store_, &DriveStore::selectedDriveChanged, this, &RecycleBinView::updateTitle);
    connect(&store_, &DriveStore::errorMessageChanged, this, &RecycleBinView::updateError);
    connect(&store_, &DriveStore::trashNodesChanged, this, &RecycleBinView::updateRows);
    // The signals report only later changes, so what the store holds already is read once here.
    updateTitle();
    updateError();
    updateRows();
}

// A spontaneous event comes from the window system, as when a minimised window is brought back,
// and does not load the list again.
void RecycleBinView::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // Each time the sheet comes on screen the list is loaded again; until the answer comes the
    // sheet shows what the store holds already.
    if (!event->spontaneous()) {
        store_.loadTrash();
    }
}

QString RecycleBinView::title() const {
    return title_->text();
}

bool RecycleBinView::showsError() const {
    return !errorArea_->isHidden();
}

QString RecycleBinView::errorText() const {
    return errorText_->text();
}

bool RecycleBinView::showsPlaceholder() const {
    return body_->currentIndex() == 0;
}

// Compares the whole text, case included, and gives the first match in list order when two items
// share a name. The pointer is good only until the next updateRows().
RecycleBinRow* RecycleBinView::row(const QString& name) const {
    for (RecycleBinRow* r : rows_) {
        if (r->nameText() == name) {
            return r;
        }
    }
    return nullptr;
}

void RecycleBinView::updateTitle() {
    title_->setText(titleFor(store_.selectedDrive()));
}

void RecycleBinView::updateError() {
    const auto& message = store_.errorMessage();
    errorText_->setText(message.value_or(QString()));
    // Whether a message is present decides, not its text: a message that is present but empty
    // still shows the line.
    errorArea_->setVisible(message.has_value());
}

void RecycleBinView::updateRows() {
    // Every row is built anew on each change, with no matching of old to new, so row pointers held
    // elsewhere go stale here.
    for (RecycleBinRow* r : rows_) {
        // This can run inside a click on one of these very rows, if the store changes its list
        // during the call. Deleting at once would destroy the button still handling the click; the
        // row is hidden now and deleted by the event loop.
        r->deleteLater();
        r->hide();
    }
    rows_.clear();
    const auto& nodes = store_.trashNodes();
    int at = 0;
    for (const kit::DriveNode& node : nodes) {
        auto* r = new RecycleBinRow(node, list_);
        connect(r, &RecycleBinRow::restoreRequested, this, &RecycleBinView::restore);
        connect(r, &RecycleBinRow::deleteRequested, this, &RecycleBinView::askDeleteForever);
        // Old rows may still be in the layout, hidden and waiting for deletion. Counting from 0
        // puts three new rows at 0, 1 and 2, ahead of those and of the closing stretch.
        listLayout_->insertWidget(at++, r);
        rows_.push_back(r);
    }
    body_->setCurrentIndex(nodes.empty() ? 0 : 1);
    empty_->setEnabled(!nodes.empty());
}

// Both confirmations: the title always shown, "This cannot be undone.", the destructive action
// and Cancel, which Escape and Return press (nothing permanent happens by a stray key).
QMessageBox* RecycleBinView::confirmation(const QString& title, const QString& action) {
    // The box is built but not opened: the caller connects to finished first and then calls
    // open().
    auto* box = new QMessageBox(this);
    // The box deletes itself once closed, and the QPointer members that refer to it then become
    // null.
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    box->setIcon(QMessageBox::Warning);
    box->setWindowTitle(title);
    box->setText(title);
    // The title may hold a file name, which a message box left to guess the format could take for
    // rich text.
    box->setTextFormat(Qt::PlainText);
    box->setInformativeText(tr("This cannot be undone."));
    QPushButton* act = box->addButton(action, QMessageBox::DestructiveRole);
    // The finished handlers find the button by this name, so the text must match the one they pass
    // to findChild().
    act->setObjectName(QStringLiteral("action"));
    markDestructive(*act);
    QPushButton* cancel = box->addButton(QMessageBox::Cancel);
    box->setDefaultButton(cancel);
    box->setEscapeButton(cancel);
    return box;
}

void RecycleBinView::askEmpty() {
    // The flag keeps a second box from opening over the first, and an empty list has nothing to
    // ask about. The check is needed here because callers can reach this method without the
    // button.
    if (confirmEmpty_ || store_.trashNodes().empty()) {
        return;
    }
    confirmEmpty_ = true;
    QMessageBox* box = confirmation(emptyTitle(), tr("Empty Recycle Bin"));
    emptyBox_ = box;
    connect(box, &QDialog::finished, this, [this, box] {
        // Only a press of the destructive button counts; any other way of closing the box leaves
        // the bin as it is.
        const bool confirmed = box->clickedButton() == box->findChild<QPushButton*>("action");
        // Cleared on either answer and before the store is called, so whatever reacts to the
        // store's signals finds no confirmation pending.
        confirmEmpty_ = false;
        if (confirmed) {
            store_.emptyTrash();
        }
    });
    // open() returns at once; the answer arrives in the handler above, which is why the state
    // lives in members.
    box->open();
}

void RecycleBinView::askDeleteForever(const kit::DriveNode& node) {
    // A second request is dropped, not queued, so the held item cannot change under a title that
    // names another.
    if (pendingForever_) {
        return;
    }
    // The item is held by value: the confirmation deletes exactly this one, whatever the list
    // holds by then.
    pendingForever_ = node;
    QMessageBox* box = confirmation(deleteForeverTitle(q(node.name)), tr("Delete Forever"));
    foreverBox_ = box;
    connect(box, &QDialog::finished, this, [this, box] {
        const bool confirmed = box->clickedButton() == box->findChild<QPushButton*>("action");
        // Takes the item out and clears the member in one step, on Cancel too, so the next item
        // can be asked about. The store then works from the local copy.
        const std::optional<kit::DriveNode> pending = std::exchange(pendingForever_, std::nullopt);
        if (confirmed && pending) {
            store_.deleteForever(*pending);
        }
    });
    box->open();
}

void RecycleBinView::restore(const kit::DriveNode& node) {
    store_.restore(node);
}

}  // namespace tarnwick::app::window
