#pragma once
// Fonts, colours and the dark style sheet of the desktop window.
#include <QColor>
#include <QFont>
#include <QString>

class QAbstractButton;
class QLabel;
class QLayout;
class QApplication;

namespace zelvo::gui {

// The named family first, then fonts that exist on a Linux desktop, so Chinese and
// emoji render wherever the Windows fonts are missing.
QFont ui_font(const QString& family, int point_size, bool bold = false);
QFont yahei(int point_size, bool bold = false);     // "Microsoft YaHei"
QFont mono(int point_size);                           // "Consolas"

// A flat button of the given background and hover colours ("transparent" allowed).
void style_button(QAbstractButton* button, const QString& color, const QString& hover = {},
                  const QString& text_color = "#FFFFFF");
void style_label(QLabel* label, const QString& color);
// A label in the given font and text colour.
QLabel* make_label(const QString& text, const QFont& font, const QString& color);
// Removes every item of a layout, nested layouts included, and deletes their widgets once
// their pending events are done.
void clear_layout(QLayout* layout);
// A button of a role of the application's style sheet: "danger" (dark red, red on hover),
// "muted" (grey), "confirm" (green), "steps" (#2B719E). Cheap enough for every row of a list.
void role_button(QAbstractButton* button, const char* role);

// Applies the dark appearance and the default font to the whole application.
void apply_dark_theme(QApplication& app);

}  // namespace zelvo::gui
