// The pane chrome's layouts, sizes and colours.
#include "app/window/chrome/PaneChrome.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/window/chrome/Palette.h"
#include "app/window/chrome/Symbols.h"

namespace tarnwick::app::window {

namespace tone {
// The same grey as the palette's text in `applyDarkLook`, and `secondary` the same as its muted
// one; change them together to keep the look even.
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
// Works on a copy, so the family and the other attributes of `base` are kept. The size is in
// pixels and replaces any point size.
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

// Sets both roles because labels draw their text in WindowText and buttons in ButtonText; one call
// then serves either kind of widget.
void setTextColor(QWidget& widget, const QColor& color) {
    QPalette palette = widget.palette();
    palette.setColor(QPalette::WindowText, color);
    palette.setColor(QPalette::ButtonText, color);
    widget.setPalette(palette);
}

QLabel* symbolLabel(const QString& symbol, int size, const QColor& color, QWidget* parent) {
    auto* label = new QLabel(parent);
    // The ratio is read from `parent`, which must therefore not be null. It is read once, when the
    // label is made.
    label->setPixmap(symbols::pixmap(symbol, size, color, parent->devicePixelRatioF()));
    return label;
}

namespace {
// Runs a callback for mouse presses that land on a pane or on a widget inside it. It is a child of
// the pane, so it goes away with it, and Qt drops the filter of a deleted object.
class PressWatcher : public QObject {
public:
    PressWatcher(QWidget* pane, std::function<void()> activate)
        : QObject(pane), pane_(pane), activate_(std::move(activate)) {
        // Installed on the application, since a press on a child widget is delivered to that child
        // and a filter on the pane alone would not see it.
        qApp->installEventFilter(this);
    }
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::MouseButtonPress) {
            // Presses are also delivered to window objects that are not widgets; the cast yields
            // null for those and they are passed over.
            auto* widget = qobject_cast<QWidget*>(watched);
            // `isAncestorOf` counts only widgets in the same window, so a press in a menu or
            // dialog opened from the pane does not activate it. A press that a child ignores
            // travels on to its parents and passes here again, so `activate_` may run several
            // times for one click and must tolerate that.
            if (widget != nullptr && (widget == pane_ || pane_->isAncestorOf(widget))) {
                activate_();
            }
        }
        // Nothing is consumed: the press still reaches the widget it was meant for.
        return false;
    }

private:
    QWidget* pane_;
    std::function<void()> activate_;
};
}  // namespace

void onPressInside(QWidget* pane, std::function<void()> activate) {
    // Not kept anywhere: the pane owns the watcher through the parent link.
    new PressWatcher(pane, std::move(activate));
}

void dressMenuButton(QToolButton* button, QWidget* tag, QMenu* menu) {
    // The layout sits on the button itself, and the tag and the chevron become its children, in
    // place of the button's own text and icon.
    auto* label = new QHBoxLayout(button);
    label->setContentsMargins(0, 0, 0, 0);
    label->setSpacing(4);
    label->addWidget(tag);
    auto* chevron = new QLabel(button);
    chevron->setPixmap(symbols::pixmap(QStringLiteral("chevron.down"), 9, tone::secondary(),
                                       button->devicePixelRatioF()));
    label->addWidget(chevron);
    button->setAutoRaise(true);
    // The button does not take ownership of the menu, so the caller has to keep it alive.
    button->setMenu(menu);
    // Opens the menu on the press, without the delay of the default mode.
    button->setPopupMode(QToolButton::InstantPopup);
    // Hides the arrow the style would draw for a button with a menu; the chevron above replaces
    // it.
    button->setStyleSheet(QStringLiteral("QToolButton::menu-indicator { image: none; }"));
}

// A horizontal divider stretches across its layout; a vertical one is a fixed tick, 1 pixel wide
// and 16 high.
QWidget* divider(Qt::Orientation orientation, QWidget* parent) {
    auto* line = new QWidget(parent);
    if (orientation == Qt::Horizontal) {
        line->setFixedHeight(1);
        line->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    } else {
        line->setFixedSize(1, 16);
    }
    QPalette palette = line->palette();
    palette.setColor(QPalette::Window, QColor(0x26, 0x2B, 0x36));
    line->setPalette(palette);
    // A plain widget does not paint its Window colour unless this is set, and the line would be
    // invisible.
    line->setAutoFillBackground(true);
    return line;
}

void makeProminent(QPushButton* button) {
    QPalette palette = button->palette();
    // Fusion lightens a button towards its top; a darker base keeps the accent in the middle.
    palette.setColor(QPalette::Button, Color::accent().darker(135));
    palette.setColor(QPalette::ButtonText, Qt::white);
    // Disabled, it reads as disabled: no accent.
    palette.setColor(QPalette::Disabled, QPalette::Button, QColor(0x2A, 0x2F, 0x3A));
    // The disabled colours come after the general ones, because a call without a group writes all
    // groups and would overwrite them.
    palette.setColor(QPalette::Disabled, QPalette::ButtonText, tone::tertiary());
    button->setPalette(palette);
}

QWidget* busyIndicator(QWidget* parent) {
    auto* bar = new QProgressBar(parent);
    // An empty range puts the bar in its busy state, which moves without showing a share done.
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
    // Records the symbol's name on the button, since a QIcon cannot tell which symbol it was made
    // from.
    button->setProperty("symbol", symbol);
    // A click leaves the keyboard focus where it was, for instance in a file list.
    button->setFocusPolicy(Qt::NoFocus);
    return button;
}

// ---- ElidedLabel -------------------------------------------------------------------------------

ElidedLabel::ElidedLabel(Qt::TextElideMode mode, QWidget* parent)
    : QWidget(parent), mode_(mode), color_(tone::primary()) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

void ElidedLabel::setText(const QString& text) {
    if (text != text_) {
        text_ = text;
        // The tooltip carries the full text, as the painted one may be cut.
        setToolTip(text);
        // `sizeHint` depends on the text, so the layout has to ask for it again; a new colour
        // needs only a repaint.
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

QSize ElidedLabel::minimumSizeHint() const {
    // A width of 0 lets a layout squeeze the label as far as it likes; the painting then elides
    // the text.
    return {0, fontMetrics().height()};
}

// The text is elided anew at each paint from the current width, so a resize needs no handling of
// its own.
void ElidedLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setPen(color_);
    painter.drawText(rect(), Qt::AlignVCenter | Qt::AlignLeft,
                     fontMetrics().elidedText(text_, mode_, width()));
}

// ---- Switch ------------------------------------------------------------------------------------

namespace {
// Shared by `sizeHint` and `paintEvent`, which have to agree on where the text starts: at 26 + 6 =
// 32 pixels.
constexpr int trackWidth = 26, trackHeight = 14, switchGap = 6;
}

// The base class does the toggling and emits the signals; only the size and the painting are
// supplied here.
Switch::Switch(const QString& text, QWidget* parent) : QAbstractButton(parent) {
    setText(text);
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::NoFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

// For a text 40 pixels wide in a font 16 high this gives 26 + 6 + 40 + 2 = 74 by 16 + 4 = 20.
QSize Switch::sizeHint() const {
    return {trackWidth + switchGap + fontMetrics().horizontalAdvance(text()) + 2,
            std::max(trackHeight, fontMetrics().height()) + 4};
}

void Switch::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const bool on = isChecked();
    const qreal dim = isEnabled() ? 1.0 : 0.45;
    // Applies to all that follows, so a disabled switch fades as a whole: track, knob and text.
    painter.setOpacity(dim);
    // Centred vertically: in a height of 20 the track's top is at 3. It spans 0.5 to 26.5 across.
    const QRectF track(0.5, (height() - trackHeight) / 2.0, trackWidth, trackHeight);
    painter.setPen(Qt::NoPen);
    painter.setBrush(on ? Color::accent() : QColor(0x3A, 0x3F, 0x4A));
    painter.drawRoundedRect(track, trackHeight / 2.0, trackHeight / 2.0);
    const qreal knob = trackHeight - 4;
    // The knob is 10 wide with a margin of 2 on each side: on, it starts at 26.5 - 2 - 10 = 14.5;
    // off, at 2.5.
    const qreal x = on ? track.right() - 2 - knob : track.left() + 2;
    painter.setBrush(QColor(0xF2, 0xF3, 0xF5));
    painter.drawEllipse(QRectF(x, track.top() + 2, knob, knob));
    painter.setPen(on ? Color::accent() : tone::secondary());
    painter.drawText(QRect(trackWidth + switchGap, 0, width() - trackWidth - switchGap, height()),
                     Qt::AlignVCenter | Qt::AlignLeft, text());
}

// ---- ActiveBar ---------------------------------------------------------------------------------

ActiveBar::ActiveBar(QWidget* parent) : QWidget(parent) {
    // The height stays reserved while the bar is inactive, so switching panes does not shift the
    // content.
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
    // Inactive, nothing is drawn and the background behind the bar shows.
    if (active_) {
        QPainter(this).fillRect(rect(), Color::accent());
    }
}

// ---- PaneTag -----------------------------------------------------------------------------------

namespace {
// Both size hints and `paintEvent` build on these, so the measured and the painted layout stay in
// step.
constexpr int tagPadX = 6, tagPadY = 2, tagIcon = 11, tagGap = 4;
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
    // Measured in the tag's own font, the one `paintEvent` sets, not in the widget's font.
    const QFontMetrics metrics(tagFont(font()), this);
    // Two pixels spare: eliding measures a little wider than the advance.
    return {tagPadX * 2 + tagIcon + tagGap + metrics.horizontalAdvance(text_) + 2,
            tagPadY * 2 + std::max(metrics.height(), tagIcon)};
}

QSize PaneTag::minimumSizeHint() const {
    const QSize hint = sizeHint();
    // Leaves at least 40 pixels for the text, but asks for no more than the full tag needs. With a
    // text of 100 the hint is 129 and the minimum 67; with a text of 30 both are 59.
    return {std::min(hint.width(), tagPadX * 2 + tagIcon + tagGap + 40), hint.height()};
}

void PaneTag::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor capsule = tone::secondary();
    capsule.setAlphaF(0.12f);
    // Drawn half a pixel inside the widget, so the smoothed outline is not clipped at the edges.
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    painter.setPen(Qt::NoPen);
    painter.setBrush(capsule);
    painter.drawRoundedRect(box, box.height() / 2, box.height() / 2);
    // An unknown symbol gives a null pixmap: no image is drawn, but its room stays.
    const QPixmap icon = symbols::pixmap(symbol_, tagIcon, tone::secondary(), devicePixelRatioF());
    painter.drawPixmap(tagPadX, (height() - tagIcon) / 2, icon);
    painter.setFont(tagFont(font()));
    painter.setPen(tone::secondary());
    const QRect textRect(tagPadX + tagIcon + tagGap, 0, width() - 2 * tagPadX - tagIcon - tagGap,
                         height());
    // Cut in the middle, so both the start and the end of a long name stay readable.
    painter.drawText(textRect, Qt::AlignVCenter | Qt::AlignLeft,
                     painter.fontMetrics().elidedText(text_, Qt::ElideMiddle, textRect.width()));
}

// ---- Crumbs ------------------------------------------------------------------------------------

namespace {
constexpr int crumbGap = 4, crumbHeight = 26;
// A name cut shorter than this shows too little to be told apart: the first crumb gives way then.
constexpr int crumbShortest = 48;
QLabel* crumbChevron(QWidget* parent) {
    auto* chevron = symbolLabel(QStringLiteral("chevron.right"), 9, tone::tertiary(), parent);
    chevron->setObjectName(QStringLiteral("chevron"));
    // Starts hidden; `fit` decides which chevrons are shown.
    chevron->hide();
    return chevron;
}
}  // namespace

Crumbs::Crumbs(QWidget* parent)
    : QWidget(parent),
      ellipsis_(new QLabel(QStringLiteral("\u2026"), this)),
      ellipsisChevron_(crumbChevron(this)) {
    setTextColor(*ellipsis_, tone::secondary());
    ellipsis_->setObjectName(QStringLiteral("ellipsis"));
    ellipsis_->hide();
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setFixedHeight(crumbHeight);
}

void Crumbs::setLeadingChevron(bool leading) {
    if (leading_ != leading) {
        leading_ = leading;
        // The leading chevron takes up width, so the whole trail has to be fitted again.
        fit();
    }
}

void Crumbs::setItems(const std::vector<Crumb>& items) {
    // The same trail again keeps its buttons and skips the rebuild.
    if (items == items_) {
        return;
    }
    // From here on `items_`, `buttons_` and `chevrons_` run in parallel: index i is the same level
    // in all three, and `fit` and `sizeHint` rely on that. The chevron at i stands before the
    // button at i.
    items_ = items;
    qDeleteAll(buttons_);
    qDeleteAll(chevrons_);
    buttons_.clear();
    chevrons_.clear();
    for (const Crumb& crumb : items) {
        chevrons_.push_back(crumbChevron(this));
        auto* button = new QToolButton(this);
        button->setAutoRaise(true);
        button->setText(crumb.name);
        button->setToolButtonStyle(Qt::ToolButtonTextOnly);
        button->setFocusPolicy(Qt::NoFocus);
        // Copied, so that the click handler does not depend on the caller's vector, which may be
        // gone by then.
        const QString id = crumb.id;
        connect(button, &QToolButton::clicked, this, [this, id] { emit tapped(id); });
        buttons_.push_back(button);
    }
    updateGeometry();
    // Also makes the new buttons visible: a child added to a window already on screen stays hidden
    // until it is shown.
    fit();
}

int Crumbs::chevronCount() const {
    // `isVisibleTo` tells whether a chevron would show along with the trail, so the count is right
    // even before the window is on screen.
    int shown = ellipsisChevron_->isVisibleTo(this) ? 1 : 0;
    for (QLabel* chevron : chevrons_) {
        shown += chevron->isVisibleTo(this) ? 1 : 0;
    }
    return shown;
}

QSize Crumbs::sizeHint() const {
    int width = 0;
    for (int i = 0; i < buttons_.size(); ++i) {
        if (i > 0 || leading_) {
            width += chevrons_[i]->sizeHint().width() + crumbGap;
        }
        // Measured on a spare button, since `fit` may have put a shortened text on the real one,
        // and the hint would then shrink with the bar and never ask for the full width again.
        QToolButton probe;
        probe.setAutoRaise(true);
        probe.setFont(buttons_[i]->font());
        probe.setText(items_[i].name);
        width += probe.sizeHint().width() + crumbGap;
    }
    return {width, crumbHeight};
}

// The trail accepts any width; `fit` shortens it to what it gets.
QSize Crumbs::minimumSizeHint() const {
    return {0, crumbHeight};
}

void Crumbs::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    fit();
}

// The current folder matters most, then where the trail starts: the levels between give way
// first, from the outermost in, then the first name is cut, then the last; in a bar too narrow
// even for that, "…" stands for every level before the last.
void Crumbs::fit() {
    const int n = static_cast<int>(buttons_.size());
    std::vector<int> full(n);
    std::vector<int> padding(n);
    for (int i = 0; i < n; ++i) {
        // Starts over from the full names, undoing the cuts of the last call, so that a bar grown
        // wider gets its text back.
        buttons_[i]->setText(items_[i].name);
        buttons_[i]->setToolTip(QString());
        full[i] = buttons_[i]->sizeHint().width();
        // What the style adds around the text: a button 60 wide with a text of 44 has a padding of
        // 16.
        padding[i] = full[i] - buttons_[i]->fontMetrics().horizontalAdvance(items_[i].name);
    }
    const int chevron = ellipsisChevron_->sizeHint().width();
    const int dots = ellipsis_->sizeHint().width();
    const int available = width();
    // Shown: the first crumb unless `dropFirst`, "…" when any level is left out, and the levels
    // after `skipped`.
    bool dropFirst = false;
    int skipped = 0;
    std::vector<int> shownWidth = full;
    // With five levels and `skipped` at 2, levels 0, 3 and 4 are shown. The first level depends on
    // `dropFirst` alone.
    const auto shown = [&](int i) { return i == 0 ? !dropFirst : i > skipped; };
    // The width the trail would take in its present state. It has to count just as `place` below
    // lays out.
    const auto widthNow = [&] {
        int total = 0;
        bool first = true;
        const auto add = [&](int w) {
            // Each entry but the first brings a chevron, the first only with a leading one, and a
            // gap follows each. Two crumbs of 50 and 60 with a chevron of 9 take 50 + 4 + 9 + 4 +
            // 60 + 4 = 131.
            total += (first && !leading_ ? 0 : chevron + crumbGap) + w + crumbGap;
            first = false;
        };
        if (n > 0 && shown(0)) {
            add(shownWidth[0]);
        }
        // However many levels are left out, "…" is counted once.
        if (dropFirst || skipped > 0) {
            add(dots);
        }
        for (int i = 1; i < n; ++i) {
            if (shown(i)) {
                add(shownWidth[i]);
            }
        }
        return total;
    };
    // Stops at n - 2, so the last level is not skipped: of five levels at most 1, 2 and 3 go. With
    // two or fewer there is nothing between to skip.
    while (skipped < n - 2 && widthNow() > available) {
        ++skipped;
    }
    // Narrows one crumb by what is still too much, but not below `shortest`, and never widens it.
    // At a width of 80 and a floor of 48, an excess of 20 gives 60; an excess of 50 gives 48 and
    // leaves 18 for the next step.
    const auto cut = [&](int i, int shortest) {
        const int excess = widthNow() - available;
        if (excess <= 0 || i < 0 || i >= n || !shown(i)) {
            return;
        }
        const int target = std::max(shortest, shownWidth[i] - excess);
        if (target >= shownWidth[i]) {
            return;
        }
        shownWidth[i] = target;
    };
    // With a single crumb the first is also the last, and the cut below deals with it.
    if (n > 1) {
        cut(0, crumbShortest);
    }
    cut(n - 1, crumbShortest);
    if (n > 1 && widthNow() > available) {
        dropFirst = true;
        // Hides every level between as well. With two levels this is 0, and "…" still shows
        // because `dropFirst` is set.
        skipped = n - 2;
    }
    if (n > 0) {
        // A second, harder cut with a lower floor: the last crumb may now shrink until just "…"
        // fits inside its padding.
        cut(n - 1, padding[n - 1] + dots);
    }
    for (int i = 0; i < n; ++i) {
        // Only crumbs that were cut get a shortened text, with the full name as their tooltip.
        if (shownWidth[i] < full[i]) {
            const QFontMetrics metrics = buttons_[i]->fontMetrics();
            QString text = metrics.elidedText(items_[i].name, Qt::ElideRight,
                                              std::max(0, shownWidth[i] - padding[i]));
            // Too narrow even for the ellipsis, the elided text can be empty; the button still has
            // to show something to click.
            if (text.isEmpty()) {
                text = QStringLiteral("\u2026");
            }
            buttons_[i]->setText(text);
            buttons_[i]->setToolTip(items_[i].name);
            // The button may want more room than was planned for it, so it gets at least its own
            // hint, even if the trail then runs past the edge.
            shownWidth[i] = std::max(shownWidth[i], buttons_[i]->sizeHint().width());
        }
    }

    int x = 0;
    bool first = true;
    // Puts one entry and the chevron before it at `x` and moves `x` on. The first entry placed
    // loses its chevron unless a leading one is wanted.
    const auto place = [&](QWidget* before, QWidget* widget, int w) {
        if (!first || leading_) {
            before->setGeometry(x, (height() - before->sizeHint().height()) / 2, chevron,
                                before->sizeHint().height());
            before->show();
            x += chevron + crumbGap;
        } else {
            before->hide();
        }
        first = false;
        const int h = widget->sizeHint().height();
        widget->setGeometry(x, (height() - h) / 2, w, h);
        widget->show();
        x += w + crumbGap;
    };
    // Hidden up front because the loop only ever shows them; they would otherwise remain from a
    // narrower layout.
    ellipsis_->hide();
    ellipsisChevron_->hide();
    for (int i = 0; i < n; ++i) {
        if (!shown(i)) {
            buttons_[i]->hide();
            chevrons_[i]->hide();
        } else {
            place(chevrons_[i], buttons_[i], shownWidth[i]);
        }
        // Comes right after level 0, shown or not, so "…" stands where the missing levels were.
        // With the first crumb dropped it is the first entry itself.
        if (i == 0 && (dropFirst || skipped > 0)) {
            place(ellipsisChevron_, ellipsis_, dots);
        }
    }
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
    // Takes all the stretch while it is visible; hidden, it takes no part in the layout and the
    // spacer after it fills the room.
    layout_->addWidget(errorText_, 1);
    layout_->addStretch(0);
    errorIcon_->hide();
    errorText_->hide();
}

void PaneFooter::setText(const QString& text) {
    text_->setText(text);
}

void PaneFooter::setError(const std::optional<QString>& error) {
    // The presence of a value decides, not its text: an empty message still shows the icon.
    error_ = error;
    errorIcon_->setVisible(error.has_value());
    errorText_->setVisible(error.has_value());
    errorText_->setText(error.value_or(QString()));
}

void PaneFooter::addTrailing(QWidget* widget) {
    // Added behind the stretch, so trailing widgets line up at the right end in the order of the
    // calls.
    layout_->addWidget(widget);
}

QString PaneFooter::text() const {
    return text_->text();
}

bool PaneFooter::showsError() const {
    // Asks for the icon's own hidden flag, which is right even while the footer's window is not on
    // screen.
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
    title_->setTextFormat(Qt::PlainText);
    setTextColor(*title_, tone::secondary());
    // Clicks and drops go through the hint to the view beneath it.
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void EmptyHint::setContent(const QString& title, const QString& symbol) {
    symbol_ = symbol;
    title_->setText(title);
    icon_->setPixmap(symbols::pixmap(symbol, 34, tone::tertiary(), devicePixelRatioF()));
    // Grows or shrinks the hint to its new content; the owner has to place it again if it is to
    // stay centred.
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
    // A click only reports the choice. The highlight moves when the owner answers with `setMode`,
    // so the buttons do not run ahead of the pane.
    connect(list_, &QToolButton::clicked, this, [this] { emit modeChosen(FileViewMode::list); });
    connect(icon_, &QToolButton::clicked, this, [this] { emit modeChosen(FileViewMode::icon); });
    paintButtons();
}

void ViewModeSwitcher::setMode(FileViewMode mode) {
    mode_ = mode;
    paintButtons();
}

// The icons carry their colour in the image, so a change of mode means making both anew.
void ViewModeSwitcher::paintButtons() {
    const auto colour = [this](FileViewMode m) {
        return m == mode_ ? Color::accent() : tone::secondary();
    };
    list_->setIcon(symbols::icon(QStringLiteral("list.bullet"), colour(FileViewMode::list)));
    icon_->setIcon(symbols::icon(QStringLiteral("square.grid.2x2"), colour(FileViewMode::icon)));
    // States the mode as a property too, so that it can be read without comparing images.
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
    // The order has to match the values of SortField, because the loop index is cast to it here
    // and compared with it in `paintButtons`.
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
        const auto field = static_cast<SortField>(i);
        // The handler works out the next sort from `sort_` as it is at the time of the click and
        // only emits it; the header shows it once `setSort` is called.
        connect(button, &QToolButton::clicked, this,
                [this, field] { emit sortChosen(clickColumn(sort_, field)); });
        buttons_[i] = button;
    }
    layout->addWidget(buttons_[0]);
    layout->addStretch(1);
    for (int i = 1; i < 3; ++i) {
        auto* frame = new QWidget(this);
        // Size gets 78 pixels and Date 120, with the buttons pushed to the right end of each. The
        // name takes the rest.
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

void ColumnHeader::paintButtons() {
    for (int i = 0; i < 3; ++i) {
        const bool sorted = static_cast<int>(sort_.field) == i;
        setTextColor(*buttons_[i], sorted ? tone::primary() : tone::secondary());
        const QString chevron =
            sort_.ascending ? QStringLiteral("chevron.up") : QStringLiteral("chevron.down");
        // The columns not sorted by get an empty icon, which removes the chevron left from an
        // earlier sort.
        buttons_[i]->setIcon(sorted ? symbols::icon(chevron, tone::primary(), 8) : QIcon());
        buttons_[i]->setProperty("symbol", sorted ? chevron : QString());
    }
}

}  // namespace tarnwick::app::window
