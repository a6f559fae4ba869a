// The small stateless pieces both panes are built from: the active-pane strip, the source label,
// the breadcrumbs, the footer line, the empty-state hint, the list/icon switch and the column
// header. Each shows what it is given and reports clicks by signal; none reads a model.
#pragma once

#include <QAbstractButton>
#include <QColor>
#include <QFont>
#include <QMenu>
#include <QString>
#include <QToolButton>
#include <QWidget>
#include <functional>
#include <optional>
#include <vector>

#include "app/leftpane/FileSource.h"
#include "app/window/chrome/FileKinds.h"
#include "app/window/chrome/RowOrder.h"

class QHBoxLayout;
class QLabel;
class QPushButton;
class QToolButton;

namespace tarnwick::app::window {

// The muted text colours and the error red, beside the palette's four colours.
namespace tone {
QColor primary();
QColor secondary();
QColor tertiary();
QColor red();
}  // namespace tone

// The text styles: caption, the smaller caption 2, callout and headline.
namespace type {
QFont caption(const QFont& base);
QFont caption2(const QFont& base);
QFont callout(const QFont& base);
QFont headline(const QFont& base);
}  // namespace type

// Sets the colour a label's or button's text is drawn in.
void setTextColor(QWidget& widget, const QColor& color);
// A label showing a symbol `size` pixels square in `color`.
QLabel* symbolLabel(const QString& symbol, int size, const QColor& color, QWidget* parent);

// Calls `activate` on every mouse press inside `pane` (its children included), without taking the
// press from the widget it is meant for.
void onPressInside(QWidget* pane, std::function<void()> activate);

// A header's menu button labelled by `tag` and a small chevron, opening `menu` on a press.
void dressMenuButton(QToolButton* button, QWidget* tag, QMenu* menu);

// A thin line between the parts of a pane.
QWidget* divider(Qt::Orientation orientation, QWidget* parent);

// The prominent look of a sheet's or placard's main button: the accent with white text.
void makeProminent(QPushButton* button);

// A small busy indicator for a header.
QWidget* busyIndicator(QWidget* parent);

// A borderless button showing a symbol in the secondary colour, with an optional tooltip.
QToolButton* symbolButton(const QString& symbol, const QString& help, QWidget* parent);

// One line of plain text, cut in the middle (or at the end) to the width it is given.
class ElidedLabel : public QWidget {
    Q_OBJECT
public:
    explicit ElidedLabel(Qt::TextElideMode mode, QWidget* parent = nullptr);
    void setText(const QString& text);
    QString text() const { return text_; }
    void setColor(const QColor& color);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Qt::TextElideMode mode_;
    QString text_;
    QColor color_;
};

// A small on/off switch with its label after it; the label in the accent colour while on.
class Switch : public QAbstractButton {
    Q_OBJECT
public:
    explicit Switch(const QString& text, QWidget* parent = nullptr);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
};

// A 2-pixel strip across the top of a pane: the accent colour while the pane is active.
class ActiveBar : public QWidget {
    Q_OBJECT
public:
    explicit ActiveBar(QWidget* parent = nullptr);
    void setActive(bool active);
    bool isActive() const { return active_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    bool active_ = false;
};

// A small label of a symbol and a text on a faint capsule, truncated in the middle.
class PaneTag : public QWidget {
    Q_OBJECT
public:
    explicit PaneTag(QWidget* parent = nullptr);
    void setContent(const QString& text, const QString& symbol);
    QString text() const { return text_; }
    QString symbol() const { return symbol_; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString text_;
    QString symbol_;
};

// One borderless button per crumb, a chevron before all but the first (and before the first too
// when a title stands before the bar); every crumb, the current one included, reports its id when
// clicked. A trail wider than the bar keeps its first and last crumbs and puts "…" for the levels
// between; a name that still does not fit is cut with "…" (its whole name is the tooltip).
class Crumbs : public QWidget {
    Q_OBJECT
public:
    explicit Crumbs(QWidget* parent = nullptr);
    void setItems(const std::vector<Crumb>& items);
    void setLeadingChevron(bool leading);
    const std::vector<Crumb>& items() const { return items_; }
    QList<QToolButton*> buttons() const { return buttons_; }
    // The chevrons shown now.
    int chevronCount() const;
    // The "…" that stands for the levels left out; hidden while every level shows.
    QLabel* ellipsis() const { return ellipsis_; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

signals:
    void tapped(const QString& id);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void fit();

    std::vector<Crumb> items_;
    QList<QToolButton*> buttons_;
    // chevrons_[i] stands before buttons_[i]; chevrons_[0] is the leading one.
    QList<QLabel*> chevrons_;
    QLabel* ellipsis_;
    QLabel* ellipsisChevron_;
    bool leading_ = false;
};

// The 30-pixel footer line: a status text, a red error after its symbol when there is one, then
// the trailing controls at the right.
class PaneFooter : public QWidget {
    Q_OBJECT
public:
    explicit PaneFooter(QWidget* parent = nullptr);
    void setText(const QString& text);
    // An empty error text still shows the symbol; none hides both.
    void setError(const std::optional<QString>& error);
    void addTrailing(QWidget* widget);
    QString text() const;
    std::optional<QString> error() const { return error_; }
    bool showsError() const;

private:
    QLabel* text_;
    QLabel* errorIcon_;
    ElidedLabel* errorText_;
    QHBoxLayout* layout_;
    std::optional<QString> error_;
};

// A large symbol above a title, for an empty listing.
class EmptyHint : public QWidget {
    Q_OBJECT
public:
    explicit EmptyHint(QWidget* parent = nullptr);
    void setContent(const QString& title, const QString& symbol);
    QString title() const;
    QString symbol() const { return symbol_; }

private:
    QLabel* icon_;
    QLabel* title_;
    QString symbol_;
};

// The list and icon buttons; the current mode's symbol in the accent colour.
class ViewModeSwitcher : public QWidget {
    Q_OBJECT
public:
    explicit ViewModeSwitcher(QWidget* parent = nullptr);
    void setMode(FileViewMode mode);
    FileViewMode mode() const { return mode_; }
    QToolButton* listButton() const { return list_; }
    QToolButton* iconButton() const { return icon_; }

signals:
    // A button was pressed (also the current mode's).
    void modeChosen(FileViewMode mode);

private:
    void paintButtons();
    QToolButton* list_;
    QToolButton* icon_;
    FileViewMode mode_ = FileViewMode::list;
};

// The titles above a list: "Name", "Size" and "Date", lined up with the rows' columns. The sorted
// column is in the primary colour with a chevron for its direction; a click reports the new order.
class ColumnHeader : public QWidget {
    Q_OBJECT
public:
    explicit ColumnHeader(QWidget* parent = nullptr);
    void setSort(SortState sort);
    SortState sort() const { return sort_; }
    QToolButton* button(SortField field) const;

signals:
    void sortChosen(SortState sort);

private:
    void paintButtons();
    SortState sort_;
    QToolButton* buttons_[3];
};

}  // namespace tarnwick::app::window
