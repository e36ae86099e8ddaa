/*
 * Builds the window's look in two layers. apply_dark_theme() sets the style, palette, font and one
 * style sheet for the whole application, and the small helpers then give single widgets their own
 * sheet, which overrides the general one. role_button() instead only tags a button so that a rule
 * of the application sheet matches it. clear_layout() empties a layout so that a view can fill it
 * again.
 */
#include "gui/gui_style.hpp"

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QLayout>
#include <QPalette>
#include <QStringList>

namespace zelvo::gui {

namespace {

// Hover colour of a button without its own: the base colour lightened.
QString lighter(const QString& color) {
  // Raises the brightness by a quarter: "#444" has 68 per channel, 68 * 1.25 = 85, which gives
  // "#555555". A text Qt cannot read as a colour gets that same grey.
  const QColor c(color);
  return c.isValid() ? c.lighter(125).name() : QStringLiteral("#555555");
}

}  // namespace

QFont ui_font(const QString& family, int point_size, bool bold) {
  QFont f;
  // Qt takes a glyph from the first family in the list that has it. The emoji font stays last
  // because it also has digits, which should come from a text font.
  f.setFamilies({family, "Microsoft YaHei", "Noto Sans CJK SC", "Noto Sans", "DejaVu Sans", "Noto Color Emoji"});
  f.setPointSize(point_size);
  f.setBold(bold);
  return f;
}

QFont yahei(int point_size, bool bold) { return ui_font("Microsoft YaHei", point_size, bold); }

QFont mono(int point_size) {
  QFont f;
  f.setFamilies({"Consolas", "DejaVu Sans Mono", "Noto Sans Mono CJK SC", "Noto Sans CJK SC", "Noto Color Emoji"});
  // Lets Qt look for another fixed-width font when none of the named ones is installed.
  f.setStyleHint(QFont::Monospace);
  f.setPointSize(point_size);
  return f;
}

void style_button(QAbstractButton* button, const QString& color, const QString& hover, const QString& text_color) {
  const QString h = hover.isEmpty() ? lighter(color) : hover;
  button->setStyleSheet(QStringLiteral("QAbstractButton { background-color: %1; color: %3; border: none;"
                                       " border-radius: 6px; padding: 6px 8px; }"
                                       "QAbstractButton:hover { background-color: %2; }"
                                       "QAbstractButton:disabled { color: #888888; }")
                            .arg(color, h, text_color));
  // Keeps the base colour as it was passed in, so it can be read back without parsing the style
  // sheet.
  button->setProperty("zelvoColor", color);
}

// Call this before the button is first shown: Qt matches property selectors when it polishes a
// widget and does not look again when the property changes later.
void role_button(QAbstractButton* button, const char* role) {
  button->setProperty("zrole", role);
  button->setCursor(Qt::PointingHandCursor);
}

void style_label(QLabel* label, const QString& color) {
  // Replaces the label's whole sheet, so a repeated call just changes the colour. The font is left
  // to setFont().
  label->setStyleSheet(QStringLiteral("QLabel { color: %1; background: transparent; }").arg(color));
}

// The label has no parent; the caller has to put it into a layout or another widget, which then
// owns it.
QLabel* make_label(const QString& text, const QFont& font, const QString& color) {
  auto* l = new QLabel(text);
  l->setFont(font);
  style_label(l, color);
  return l;
}

void clear_layout(QLayout* layout) {
  while (QLayoutItem* item = layout->takeAt(0)) {
    if (QWidget* w = item->widget()) {
      // Detach at once so lookups no longer find it; delete once its events are done.
      w->hide();
      w->setParent(nullptr);
      // Deleting later keeps a widget alive whose own signal or event led to this call.
      w->deleteLater();
    } else if (QLayout* inner = item->layout()) {
      clear_layout(inner);  // a row of widgets: its widgets go too, not only the row
    }
    // takeAt() hands the item to the caller. For a widget this frees only the layout's wrapper,
    // for a nested layout the emptied layout itself, and for a stretch the spacer.
    delete item;
  }
}

void apply_dark_theme(QApplication& app) {
  app.setStyle("Fusion");
  QPalette p;
  p.setColor(QPalette::Window, QColor("#242424"));
  p.setColor(QPalette::WindowText, QColor("#DCE4EE"));
  p.setColor(QPalette::Base, QColor("#1D1E1E"));
  p.setColor(QPalette::AlternateBase, QColor("#2B2B2B"));
  p.setColor(QPalette::Text, QColor("#DCE4EE"));
  p.setColor(QPalette::Button, QColor("#1F6AA5"));
  p.setColor(QPalette::ButtonText, QColor("#FFFFFF"));
  p.setColor(QPalette::Highlight, QColor("#1F6AA5"));
  p.setColor(QPalette::HighlightedText, QColor("#FFFFFF"));
  p.setColor(QPalette::ToolTipBase, QColor("#333333"));
  p.setColor(QPalette::ToolTipText, QColor("#FFFFFF"));
  app.setPalette(p);
  app.setFont(yahei(10));
  // A property and a hover state weigh the same in a selector, so between them the later rule
  // wins. The role rules therefore have to stay below the plain QPushButton rules, and each button
  // role needs its own hover rule to change colour under the mouse.
  app.setStyleSheet(
      "QWidget { color: #DCE4EE; }"
      "QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; border: none; }"
      "QCheckBox { spacing: 8px; }"
      "QCheckBox::indicator { width: 15px; height: 15px; border: 1px solid #8A8A8A; border-radius: 3px;"
      " background: #1D1E1E; }"
      "QCheckBox::indicator:checked { background: #1F6AA5; border-color: #5FA8E0; }"
      "QPlainTextEdit, QTextEdit { background-color: #1D1E1E; border: 1px solid #3A3A3A;"
      " border-radius: 6px; }"
      "QPushButton { background-color: #1F6AA5; color: white; border: none; border-radius: 6px;"
      " padding: 6px 8px; }"
      "QPushButton:hover { background-color: #144870; }"
      // Buttons repeated on every row of a long list take their colour from a role
      // property here: a style sheet per button costs more than the row itself.
      "QPushButton[zrole=\"danger\"] { background-color: #8B0000; }"
      "QPushButton[zrole=\"danger\"]:hover { background-color: #FF0000; }"
      "QPushButton[zrole=\"muted\"] { background-color: #555555; padding: 6px 2px; }"
      "QPushButton[zrole=\"muted\"]:hover { background-color: #777777; }"
      "QPushButton[zrole=\"confirm\"] { background-color: green; }"
      "QPushButton[zrole=\"confirm\"]:hover { background-color: #006400; }"
      "QPushButton[zrole=\"steps\"] { background-color: #2B719E; }"
      "QPushButton[zrole=\"steps\"]:hover { background-color: #1f538d; }"
      "QLabel[zrole=\"muted\"] { color: #888888; background: transparent; }");
}

}  // namespace zelvo::gui
