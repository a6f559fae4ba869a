// The pane chrome's layouts, sizes and colours.
#include "app/window/PaneChrome.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/window/Palette.h"
#include "app/window/Symbols.h"

namespace tarnwick::app::window {

namespace tone {
// Supplies the small parts a pane is dressed with: text colours, fonts, ready-made buttons and
// labels, and the painted or composed widgets around a file list. The free functions build a
// widget under the caller's parent or restyle one they are given. The classes keep what their
// setters receive and repaint or rebuild from it. Clicks in the crumbs, the view switcher and the
// column header go out as signals; the highlighted mode or sort column changes when the owner
// calls setMode or setSort.
QColor primary() {
    return QColor(0xE6, 0xE8, 0xEC);
}
QColor secondary() {
    return QColor(0x8A, 0x90, 0x9C);
}
QColor tertiary() {
    return QColor(0x5C, 0x62, 0x6E);
}
QColor red() {
    return QColor(0xFF, 0x45, 0x3A);
}
}  // namespace tone

namespace type {
namespace {
// Works on a copy, so the family and other traits of `base` carry over. A pixel size replaces any
// point size, which keeps the text at the same height whatever size the base font had.
QFont sized(const QFont& base, int pixels, QFont::Weight weight) {
    QFont font = base;
    font.setPixelSize(pixels);
    font.setWeight(weight);
    return font;
}
}  // namespace
QFont caption(const QFont& base) {
    return sized(base, 11, QFont::Normal);
}
QFont caption2(const QFont& base) {
    return sized(base, 10, QFont::Normal);
}
QFont callout(const QFont& base) {
    return sized(base, 13, QFont::Normal);
}
QFont headline(const QFont& base) {
    return sized(base, 13, QFont::DemiBold);
}
}  // namespace type

// Labels draw with WindowText and buttons with ButtonText, so setting both lets one helper serve
// either kind. No colour group is named, so the disabled state gets the same colour too.
void setTextColor(QWidget& widget, const QColor& color) {
    QPalette palette = widget.palette();
    palette.setColor(QPalette::WindowText, color);
    palette.setColor(QPalette::ButtonText, color);
    widget.setPalette(palette);
}

QLabel* symbolLabel(const QString& symbol, int size, const QColor& color, QWidget* parent) {
    auto* label = new QLabel(parent);
    // The parent's pixel ratio is read here, so `parent` must not be null even though QLabel
    // itself would accept that.
    label->setPixmap(symbols::pixmap(symbol, size, color, parent->devicePixelRatioF()));
    return label;
}

namespace {
// Reports mouse presses anywhere in a pane. A press on a child widget is delivered to the child
// and not to the pane, so a filter on the pane alone would miss it; this one listens to the whole
// application and sorts out the presses that belong to the pane.
class PressWatcher : public QObject {
public:
    PressWatcher(QWidget* pane, std::function<void()> activate)
        : QObject(pane), pane_(pane), activate_(std::move(activate)) {
        // The watcher is a child of the pane and dies with it, and Qt drops a destroyed object
        // from the filter list, so nothing has to remove it by hand.
        qApp->installEventFilter(this);
    }
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::MouseButtonPress) {
            // The filter also sees objects that are not widgets, such as the native window, for
            // which the cast gives null. isAncestorOf is false across window borders, so presses
            // in a popup or dialog opened from the pane do not count.
            auto* widget = qobject_cast<QWidget*>(watched);
            if (widget != nullptr && (widget == pane_ || pane_->isAncestorOf(widget))) {
                // A press that a child ignores is offered to its parent and passes through here
                // again, so `activate` may run more than once for one click and must bear
                // repetition.
                activate_();
            }
        }
        // The press is only observed: returning true would swallow it and the buttons and lists
        // would stop reacting.
        return false;
    }

private:
    QWidget* pane_;
    std::function<void()> activate_;
};
}  // namespace

void onPressInside(QWidget* pane, std::function<void()> activate) {
    // The pane owns the watcher, so the pointer is not kept. Each call adds another watcher; a
    // second call does not replace the first callback.
    new PressWatcher(pane, std::move(activate));
}

void dressMenuButton(QToolButton* button, QWidget* tag, QMenu* menu) {
    auto* label = new QHBoxLayout(button);
    label->setContentsMargins(0, 0, 0, 0);
    label->setSpacing(4);
    // The layout makes `tag` a child of the button, so the button deletes it from now on.
    label->addWidget(tag);
    auto* chevron = new QLabel(button);
    chevron->setPixmap(symbols::pixmap(QStringLiteral("chevron.down"), 9, tone::secondary(),
                                       button->devicePixelRatioF()));
    label->addWidget(chevron);
    button->setAutoRaise(true);
    // setMenu does not take ownership; whoever made the menu must keep it alive as long as the
    // button uses it.
    button->setMenu(menu);
    button->setPopupMode(QToolButton::InstantPopup);
    // The chevron added above stands in for Qt's own menu arrow, which would otherwise be drawn as
    // well.
    button->setStyleSheet(QStringLiteral("QToolButton::menu-indicator { image: none; }"));
}

QWidget* divider(Qt::Orientation orientation, QWidget* parent) {
    auto* line = new QWidget(parent);
    // A horizontal divider is one pixel high and stretches across its layout; a vertical one is a
    // fixed tick, 1 by 16 pixels, that does not grow with its row.
    if (orientation == Qt::Horizontal) {
        line->setFixedHeight(1);
        line->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    } else {
        line->setFixedSize(1, 16);
    }
    QPalette palette = line->palette();
    palette.setColor(QPalette::Window, QColor(0x26, 0x2B, 0x36));
    line->setPalette(palette);
    // A plain child widget paints no background of its own, so without this the Window colour set
    // above would never show.
    line->setAutoFillBackground(true);
    return line;
}

// A setColor call without a colour group writes every group, Disabled included. The two Disabled
// calls therefore have to come last; placed earlier they would be overwritten by the accent and
// the white text.
void makeProminent(QPushButton* button) {
    QPalette palette = button->palette();
    // Fusion lightens a button towards its top; a darker base keeps the accent in the middle.
    palette.setColor(QPalette::Button, Color::accent().darker(135));
    palette.setColor(QPalette::ButtonText, Qt::white);
    // Disabled, it reads as disabled: no accent.
    palette.setColor(QPalette::Disabled, QPalette::Button, QColor(0x2A, 0x2F, 0x3A));
    palette.setColor(QPalette::Disabled, QPalette::ButtonText, tone::tertiary());
    button->setPalette(palette);
}

QWidget* busyIndicator(QWidget* parent) {
    auto* bar = new QProgressBar(parent);
    // Equal bounds of zero put QProgressBar into its busy mode, which moves without showing a
    // value.
    bar->setRange(0, 0);
    bar->setTextVisible(false);
    bar->setFixedSize(28, 5);
    bar->setObjectName(QStringLiteral("busy"));
    return bar;
}

QToolButton* symbolButton(const QString& symbol, const QString& help, QWidget* parent) {
    auto* button = new QToolButton(parent);
    button->setAutoRaise(true);
    button->setIcon(symbols::icon(symbol, tone::secondary()));
    button->setIconSize(QSize(16, 16));
    button->setToolTip(help);
    // An icon cannot be asked for the symbol it was made from, so the name is kept as a property
    // that other code can read.
    button->setProperty("symbol", symbol);
    // Without focus, a click on the button leaves the keyboard focus where it was.
    button->setFocusPolicy(Qt::NoFocus);
    return button;
}

// ---- ElidedLabel -------------------------------------------------------------------------------

ElidedLabel::ElidedLabel(Qt::TextElideMode mode, QWidget* parent)
    : QWidget(parent), mode_(mode), color_(tone::primary()) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

// The tooltip carries the full text because the painted one may be cut. The size hint depends on
// the text, hence updateGeometry as well as a repaint; an unchanged text does neither.
void ElidedLabel::setText(const QString& text) {
    if (text != text_) {
        text_ = text;
        setToolTip(text);
        updateGeometry();
        update();
    }
}

void ElidedLabel::setColor(const QColor& color) {
    color_ = color;
    update();
}

QSize ElidedLabel::sizeHint() const {
    return {fontMetrics().horizontalAdvance(text_) + 2, fontMetrics().height()};
}

// Zero width lets a layout squeeze the label as far as it must; the text then elides instead of
// holding the pane open.
QSize ElidedLabel::minimumSizeHint() const {
    return {0, fontMetrics().height()};
}

// The text is elided afresh at each paint from the current width, so a resize needs no handling of
// its own.
void ElidedLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setPen(color_);
    painter.drawText(rect(), Qt::AlignVCenter | Qt::AlignLeft,
                     fontMetrics().elidedText(text_, mode_, width()));
}

// ---- Switch ------------------------------------------------------------------------------------

namespace {
constexpr int trackWidth = 26, trackHeight = 14, switchGap = 6;
}

Switch::Switch(const QString& text, QWidget* parent) : QAbstractButton(parent) {
    setText(text);
    // Being checkable, QAbstractButton flips the state on a click by itself; the paint code only
    // reads isChecked().
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::NoFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

// Room for track, gap and text: a text 50 pixels wide gives 26 + 6 + 50 + 2 = 84, and a 16 pixel
// font gives a height of max(14, 16) + 4 = 20. paintEvent uses the same constants, so the two must
// change together.
QSize Switch::sizeHint() const {
    return {trackWidth + switchGap + fontMetrics().horizontalAdvance(text()) + 2,
            std::max(trackHeight, fontMetrics().height()) + 4};
}

void Switch::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const bool on = isChecked();
    const qreal dim = isEnabled() ? 1.0 : 0.45;
    // The opacity applies to everything drawn after it, so a disabled switch dims track, knob and
    // text alike.
    painter.setOpacity(dim);
    const QRectF track(0.5, (height() - trackHeight) / 2.0, trackWidth, trackHeight);
    painter.setPen(Qt::NoPen);
    painter.setBrush(on ? Color::accent() : QColor(0x3A, 0x3F, 0x4A));
    painter.drawRoundedRect(track, trackHeight / 2.0, trackHeight / 2.0);
    const qreal knob = trackHeight - 4;
    // The knob is 10 pixels wide and keeps 2 pixels from the track's edge. The track runs from 0.5
    // to 26.5, so the knob starts at 2.5 when off and at 26.5 - 2 - 10 = 14.5 when on.
    // QRectF::right() is the true edge, unlike QRect::right(), which is one less.
    const qreal x = on ? track.right() - 2 - knob : track.left() + 2;
    painter.setBrush(QColor(0xF2, 0xF3, 0xF5));
    painter.drawEllipse(QRectF(x, track.top() + 2, knob, knob));
    painter.setPen(on ? Color::accent() : tone::secondary());
    painter.drawText(QRect(trackWidth + switchGap, 0, width() - trackWidth - switchGap, height()),
                     Qt::AlignVCenter | Qt::AlignLeft, text());
}

// ---- ActiveBar ---------------------------------------------------------------------------------

ActiveBar::ActiveBar(QWidget* parent) : QWidget(parent) {
    setFixedHeight(2);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void ActiveBar::setActive(bool active) {
    if (active_ != active) {
        active_ = active;
        update();
    }
}

void ActiveBar::paintEvent(QPaintEvent*) {
    // When inactive nothing is painted but the two pixel height stays, so switching panes does not
    // move the content around the bar.
    if (active_) {
        QPainter(this).fillRect(rect(), Color::accent());
    }
}

// ---- PaneTag -----------------------------------------------------------------------------------

namespace {
constexpr int tagPadX = 6, tagPadY = 2, tagIcon = 11, tagGap = 4;
// Both sizeHint and paintEvent take the font from here; measuring with one font and painting with
// another would elide text that should fit.
QFont tagFont(const QFont& base) {
    QFont font = type::caption2(base);
    font.setWeight(QFont::DemiBold);
    return font;
}
}  // namespace

PaneTag::PaneTag(QWidget* parent) : QWidget(parent) {
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

void PaneTag::setContent(const QString& text, const QString& symbol) {
    text_ = text;
    symbol_ = symbol;
    updateGeometry();
    update();
}

QSize PaneTag::sizeHint() const {
    const QFontMetrics metrics(tagFont(font()), this);
    // Two pixels spare: eliding measures a little wider than the advance.
    return {tagPadX * 2 + tagIcon + tagGap + metrics.horizontalAdvance(text_) + 2,
            tagPadY * 2 + std::max(metrics.height(), tagIcon)};
}

// The text may shrink to about 40 pixels, giving 12 + 11 + 4 + 40 = 67. A tag whose full width is
// smaller, say 49 for a 20 pixel text, keeps its own width as the minimum, so the minimum never
// exceeds the hint.
QSize PaneTag::minimumSizeHint() const {
    const QSize hint = sizeHint();
    return {std::min(hint.width(), tagPadX * 2 + tagIcon + tagGap + 40), hint.height()};
}

void PaneTag::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor capsule = tone::secondary();
    capsule.setAlphaF(0.12f);
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    painter.setPen(Qt::NoPen);
    painter.setBrush(capsule);
    painter.drawRoundedRect(box, box.height() / 2, box.height() / 2);
    const QPixmap icon = symbols::pixmap(symbol_, tagIcon, tone::secondary(), devicePixelRatioF());
    painter.drawPixmap(tagPadX, (height() - tagIcon) / 2, icon);
    painter.setFont(tagFont(font()));
    painter.setPen(tone::secondary());
    // This mirrors sizeHint: a 60 pixel text asks for a width of 89, which leaves 89 - 12 - 11 - 4
    // = 62 here, the text and its two spare pixels.
    const QRect textRect(tagPadX + tagIcon + tagGap, 0, width() - 2 * tagPadX - tagIcon - tagGap,
                         height());
    painter.drawText(textRect, Qt::AlignVCenter | Qt::AlignLeft,
                     painter.fontMetrics().elidedText(text_, Qt::ElideMiddle, textRect.width()));
}

// ---- Crumbs ------------------------------------------------------------------------------------

Crumbs::Crumbs(QWidget* parent)
    : QWidget(parent),
      scroll_(new QScrollArea(this)),
      row_(new QWidget),
      layout_(new QHBoxLayout(row_)) {
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(4);
    // This stretch stays the last item for the widget's whole life; it keeps a short path at the
    // left, and setItems inserts the crumbs before it.
    layout_->addStretch(1);
    scroll_->setWidget(row_);
    // Resizable, the row fills the viewport when the path is short and outgrows it when the path
    // is long, which is what gives the hidden scroll bar a range.
    scroll_->setWidgetResizable(true);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->viewport()->setAutoFillBackground(false);
    // setWidget turns the row's background filling on, so this has to come after it for the pane's
    // own background to show through.
    row_->setAutoFillBackground(false);
    auto* outer = new QHBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(scroll_);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setFixedHeight(26);
}

void Crumbs::setItems(const std::vector<Crumb>& items) {
    // The same path again leaves the buttons and the scroll position as they are.
    if (items == items_) {
        return;
    }
    items_ = items;
    // Stops at one item, the trailing stretch. Deleting a layout item does not delete its widget,
    // so both are deleted.
    while (layout_->count() > 1) {
        QLayoutItem* item = layout_->takeAt(0);
        delete item->widget();
        delete item;
    }
    buttons_.clear();
    chevrons_ = 0;
    // `at` is the insert position, always just before the stretch. Three crumbs give button,
    // chevron, button, chevron, button: `at` ends at 5 and `chevrons_` at 2. An empty list leaves
    // only the stretch.
    int at = 0;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) {
            auto* chevron = symbolLabel(QStringLiteral("chevron.right"), 9, tone::tertiary(), row_);
            chevron->setObjectName(QStringLiteral("chevron"));
            layout_->insertWidget(at++, chevron);
            chevron->show();
            ++chevrons_;
        }
        auto* button = new QToolButton(row_);
        button->setAutoRaise(true);
        button->setText(items[i].name);
        button->setToolButtonStyle(Qt::ToolButtonTextOnly);
        button->setFocusPolicy(Qt::NoFocus);
        // The id is copied into the handler, since a click comes long after the caller's `items`
        // may be gone.
        const QString id = items[i].id;
        connect(button, &QToolButton::clicked, this, [this, id] { emit tapped(id); });
        layout_->insertWidget(at++, button);
        button->show();
        buttons_.push_back(button);
    }
    // Show the end of a long path: the current folder is the one the user needs to see.
    QMetaObject::invokeMethod(
        this,
        [this] {
            // This runs from the event loop because the scroll bar's range still belongs to the
            // previous row until the layout has been redone. With `this` as context, the call is
            // dropped if the widget is destroyed first.
            scroll_->horizontalScrollBar()->setValue(scroll_->horizontalScrollBar()->maximum());
        },
        Qt::QueuedConnection);
}

// ---- PaneFooter --------------------------------------------------------------------------------

PaneFooter::PaneFooter(QWidget* parent)
    : QWidget(parent),
      text_(new QLabel(this)),
      errorIcon_(
          symbolLabel(QStringLiteral("exclamationmark.triangle.fill"), 12, tone::red(), this)),
      errorText_(new ElidedLabel(Qt::ElideMiddle, this)),
      layout_(new QHBoxLayout(this)) {
    fillPanelBackground(*this);
    setFixedHeight(30);
    layout_->setContentsMargins(10, 0, 10, 0);
    layout_->setSpacing(10);
    text_->setFont(type::caption(font()));
    setTextColor(*text_, tone::secondary());
    errorText_->setFont(type::caption(font()));
    errorText_->setColor(tone::red());
    // The error takes the room it needs, up to all there is; without one, the trailing
    // controls sit at the right end.
    errorText_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    layout_->addWidget(text_);
    layout_->addWidget(errorIcon_);
    layout_->addWidget(errorText_, 1);
    // Widgets from addTrailing are appended after this spacer, which takes the free room while the
    // error is hidden and so pushes them to the right.
    layout_->addStretch(0);
    errorIcon_->hide();
    errorText_->hide();
}

void PaneFooter::setText(const QString& text) {
    text_->setText(text);
}

// Presence decides, not the text: an empty string still shows the icon. Passing none hides both
// widgets and also clears the old text and its tooltip.
void PaneFooter::setError(const std::optional<QString>& error) {
    error_ = error;
    errorIcon_->setVisible(error.has_value());
    errorText_->setVisible(error.has_value());
    errorText_->setText(error.value_or(QString()));
}

// Widgets appear left to right in the order of the calls, and the footer becomes their parent.
void PaneFooter::addTrailing(QWidget* widget) {
    layout_->addWidget(widget);
}

QString PaneFooter::text() const {
    return text_->text();
}

bool PaneFooter::showsError() const {
    // isHidden tells whether the icon was hidden explicitly. isVisible would also be false while
    // the window itself is not yet shown, and the answer would then be wrong.
    return !errorIcon_->isHidden();
}

// ---- EmptyHint ---------------------------------------------------------------------------------

EmptyHint::EmptyHint(QWidget* parent)
    : QWidget(parent), icon_(new QLabel(this)), title_(new QLabel(this)) {
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(6);
    layout->addWidget(icon_, 0, Qt::AlignHCenter);
    layout->addWidget(title_, 0, Qt::AlignHCenter);
    title_->setFont(type::callout(font()));
    // Plain text keeps a title that contains markup characters, as a file name may, from being
    // read as rich text.
    title_->setTextFormat(Qt::PlainText);
    setTextColor(*title_, tone::secondary());
    // Mouse events go to whatever lies beneath, so the hint does not block clicks on the view it
    // covers.
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void EmptyHint::setContent(const QString& title, const QString& symbol) {
    symbol_ = symbol;
    title_->setText(title);
    icon_->setPixmap(symbols::pixmap(symbol, 34, tone::tertiary(), devicePixelRatioF()));
    // The widget resizes itself to the new content but keeps its position; centring it again is
    // left to the owner.
    adjustSize();
}

QString EmptyHint::title() const {
    return title_->text();
}

// ---- ViewModeSwitcher --------------------------------------------------------------------------

ViewModeSwitcher::ViewModeSwitcher(QWidget* parent)
    : QWidget(parent),
      list_(symbolButton(QStringLiteral("list.bullet"), tr("List view"), this)),
      icon_(symbolButton(QStringLiteral("square.grid.2x2"), tr("Icon view"), this)) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(2);
    layout->addWidget(list_);
    layout->addWidget(icon_);
    // The click only asks for a mode: `mode_` and the icons stay as they are until setMode is
    // called.
    connect(list_, &QToolButton::clicked, this, [this] { emit modeChosen(FileViewMode::list); });
    connect(icon_, &QToolButton::clicked, this, [this] { emit modeChosen(FileViewMode::icon); });
    paintButtons();
}

void ViewModeSwitcher::setMode(FileViewMode mode) {
    mode_ = mode;
    paintButtons();
}

// The colour is part of the rendered icon, so a change of mode means making both icons again. The
// "current" property tells which button is highlighted, something the icon cannot be asked.
void ViewModeSwitcher::paintButtons() {
    const auto colour = [this](FileViewMode m) {
        return m == mode_ ? Color::accent() : tone::secondary();
    };
    list_->setIcon(symbols::icon(QStringLiteral("list.bullet"), colour(FileViewMode::list)));
    icon_->setIcon(symbols::icon(QStringLiteral("square.grid.2x2"), colour(FileViewMode::icon)));
    list_->setProperty("current", mode_ == FileViewMode::list);
    icon_->setProperty("current", mode_ == FileViewMode::icon);
}

// ---- ColumnHeader ------------------------------------------------------------------------------

ColumnHeader::ColumnHeader(QWidget* parent) : QWidget(parent) {
    fillPanelBackground(*this);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(10, 3, 10, 3);
    layout->setSpacing(8);
    layout->addSpacing(18);
    // The order must match the values of SortField: the loop index is cast to a field, and
    // button() and paintButtons() use the field's value as the index into `buttons_`.
    const QString titles[] = {tr("Name"), tr("Size"), tr("Date")};
    QFont font = type::caption(this->font());
    font.setWeight(QFont::Medium);
    for (int i = 0; i < 3; ++i) {
        auto* button = new QToolButton(this);
        button->setAutoRaise(true);
        button->setText(titles[i]);
        button->setFont(font);
        button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        button->setIconSize(QSize(8, 8));
        button->setLayoutDirection(Qt::RightToLeft);  // the chevron after the title
        button->setFocusPolicy(Qt::NoFocus);
        button->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
        // The handler holds the field but reads `sort_` at the time of the click, so the new state
        // is worked out from the sort shown then and not from the one at construction.
        const auto field = static_cast<SortField>(i);
        connect(button, &QToolButton::clicked, this,
                [this, field] { emit sortChosen(clickColumn(sort_, field)); });
        buttons_[i] = button;
    }
    layout->addWidget(buttons_[0]);
    layout->addStretch(1);
    // Size and date sit at the right end of fixed frames, 78 and 120 pixels wide, so their columns
    // keep their place whatever the titles' lengths. The stretch after the name takes the
    // remaining width.
    for (int i = 1; i < 3; ++i) {
        auto* frame = new QWidget(this);
        frame->setFixedWidth(i == 1 ? 78 : 120);
        auto* inner = new QHBoxLayout(frame);
        inner->setContentsMargins(0, 0, 0, 0);
        inner->addStretch(1);
        inner->addWidget(buttons_[i]);
        layout->addWidget(frame);
    }
    paintButtons();
}

void ColumnHeader::setSort(SortState sort) {
    sort_ = sort;
    paintButtons();
}

QToolButton* ColumnHeader::button(SortField field) const {
    return buttons_[static_cast<int>(field)];
}

// Only the sorted column has a chevron; the others get an empty icon and an empty "symbol", which
// also clears the marks of the previous sort column.
void ColumnHeader::paintButtons() {
    for (int i = 0; i < 3; ++i) {
        const bool sorted = static_cast<int>(sort_.field) == i;
        setTextColor(*buttons_[i], sorted ? tone::primary() : tone::secondary());
        const QString chevron =
            sort_.ascending ? QStringLiteral("chevron.up") : QStringLiteral("chevron.down");
        buttons_[i]->setIcon(sorted ? symbols::icon(chevron, tone::primary(), 8) : QIcon());
        buttons_[i]->setProperty("symbol", sorted ? chevron : QString());
    }
}

}  // namespace tarnwick::app::window
