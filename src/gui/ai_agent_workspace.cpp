/*
 * Builds the AI chat page and ties its widgets to the work behind them. setup_ui creates the
 * widgets, and the other methods read or change them through member pointers. A click on send
 * passes the input text and the attachment list to requests_, while append_chat, update_thoughts,
 * show_result and set_busy put messages and state on the screen. The enabled state of btn_plan
 * doubles as the busy flag that sending and voice input check. _image_paths is the source of the
 * attachment rows, which are rebuilt from it whenever files are added, removed or cleared.
 */
#include "gui/ai_agent_workspace.hpp"

#include "core/paths.hpp"
#include "core/records.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"
#include "gui/auth_dialogs.hpp"
#include "gui/gui_style.hpp"
#include "platform/process.hpp"
#include "webapi/ai_client.hpp"

#include <QAbstractTextDocumentLayout>
#include <QEvent>
#include <QFileDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextEdit>
#include <QTextLayout>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <iostream>
#include <system_error>

namespace zelvo::gui {

namespace {

namespace fs = std::filesystem;

QString q(const std::string& s) { return QString::fromStdString(s); }

const QString kSend = QStringLiteral("➤");
const QString kBusy = QStringLiteral("⏳");
const QString kVoice = QStringLiteral("🎤");
const QString kVoiceColor = QStringLiteral("#0F766E");
const QString kVoiceHover = QStringLiteral("#115E59");

constexpr int kInputMin = 60;
constexpr int kInputMax = 220;
// Pixels allowed for one line of input; adjust_input_height multiplies by it, adds 8 and keeps the
// result within the two limits above.
constexpr int kInputLine = 22;

// A square icon button of the input row: no padding, so the glyph is not clipped.
void style_icon_button(QPushButton* b, const QString& color, const QString& hover, int radius = 6,
                       const QString& border = QStringLiteral("none"), const QString& text_color = "#FFFFFF") {
  // The markers are numbered by argument, not by their place in the text: %3 is the radius, %4 the
  // border, %5 the text color. The multi-argument arg() fills them in one pass, so a value
  // containing a percent sign is not expanded again.
  b->setStyleSheet(QStringLiteral("QPushButton { background-color: %1; color: %5; border: %4; border-radius: %3px;"
                                  " padding: 0px; }"
                                  "QPushButton:hover { background-color: %2; }"
                                  "QPushButton:disabled { color: #888888; }")
                       .arg(color, hover, QString::number(radius), border, text_color));
  // Keeps the base color readable from the widget itself, since the style sheet holds it only as
  // part of a longer text.
  b->setProperty("zelvoColor", color);
  b->setCursor(Qt::PointingHandCursor);
}

// The button is created without a parent; adding it to a layout that belongs to a widget gives it
// one, and with it an owner.
QPushButton* icon_button(const QString& text, int font_size, const QString& color, const QString& hover,
                         const char* name) {
  auto* b = new QPushButton(text);
  b->setObjectName(name);
  b->setFixedSize(36, 36);
  b->setFont(ui_font("Segoe UI Symbol", font_size));
  style_icon_button(b, color, hover);
  return b;
}

// An extension in the image list gets the picture icon and .pdf the page icon; anything else, a
// missing extension included, falls through to the note icon.
QString file_icon(const fs::path& path) {
  const std::string ext = text::lower(path.extension().string());
  static const char* const images[] = {".bmp", ".gif", ".jpg", ".png", ".jpeg", ".webp"};
  if (std::find(std::begin(images), std::end(images), ext) != std::end(images)) return QStringLiteral("🖼");
  if (ext == ".pdf") return QStringLiteral("📄");
  return QStringLiteral("📝");
}

QStringList default_pick_files(QWidget* parent, const QString& title, const QString& filters) {
  return QFileDialog::getOpenFileNames(parent, title, QString(), filters);
}

}  // namespace

AIAgentWorkspace::AIAgentWorkspace(ViewLinks links, QWidget* parent) : QWidget(parent), app_(std::move(links)) {
  setObjectName("ai_workspace");
  // The file dialog and the message box are reached through function members that are looked up at
  // each call, so assigning another function later changes what the import and attachment code
  // opens.
  pick_files = [this](const QString& title, const QString& filters) {
    return default_pick_files(this, title, filters);
  };
  show_info = [this](const QString& title, const QString& text) { QMessageBox::information(this, title, text); };
  setup_ui();
}

void AIAgentWorkspace::setup_ui() {
  grid_ = new QGridLayout(this);
  grid_->setContentsMargins(0, 0, 0, 0);
  grid_->setHorizontalSpacing(0);
  grid_->setVerticalSpacing(10);
  // Spare width is shared 6 to 4 between chat and result panel. These stretches, the minimum width
  // and the chat margin of 10 are repeated in the visible branch of set_result_panel_visible, so
  // change both places together or the layout will shift after the first collapse and expand.
  grid_->setColumnStretch(0, 6);
  grid_->setColumnStretch(1, 4);
  grid_->setColumnMinimumWidth(1, result_panel_expanded_minsize);
  grid_->setRowStretch(1, 1);

  // Row 0: title on the left, template import and memory clearing on the right.
  auto* header = new QWidget;
  auto* hh = new QHBoxLayout(header);
  hh->setContentsMargins(0, 0, 0, 0);
  auto* title = new QLabel(QStringLiteral("ZELVO自主工作台"));
  title->setObjectName("ai_title");
  title->setFont(yahei(24, true));
  style_label(title, "#00FFCC");
  // Never narrower than its text: the buttons on the right must not cover its end.
  title->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Preferred);
  title->setMinimumWidth(title->sizeHint().width());
  hh->addWidget(title);
  hh->addStretch(1);
  btn_import = new QPushButton(QStringLiteral("导入模板"));
  btn_import->setObjectName("btn_import_template");
  btn_import->setFixedWidth(100);
  btn_import->setFont(yahei(11, true));
  style_button(btn_import, "#005C4B", "#008F74");
  connect(btn_import, &QPushButton::clicked, this, [this] { import_template(); });
  btn_clear = new QPushButton(QStringLiteral("清除记忆"));
  btn_clear->setObjectName("btn_clear_memory");
  btn_clear->setFixedWidth(100);
  btn_clear->setFont(yahei(11, true));
  style_button(btn_clear, "#8B0000");
  connect(btn_clear, &QPushButton::clicked, this, [this] { clear_ai_memory(); });
  hh->addWidget(btn_import);
  hh->addSpacing(8);
  hh->addWidget(btn_clear);
  grid_->addWidget(header, 0, 0, 1, 2);

  // Row 1, column 0: thoughts, conversation, attachments, input row.
  chat_frame_ = new QWidget;
  chat_frame_->setObjectName("ai_chat_frame");
  chat_layout_ = new QVBoxLayout(chat_frame_);
  chat_layout_->setContentsMargins(0, 0, 10, 0);
  chat_layout_->setSpacing(6);
  auto* thoughts_title = new QLabel(QStringLiteral("AI 思考过程"));
  thoughts_title->setFont(yahei(12, true));
  style_label(thoughts_title, "#A294FB");
  chat_layout_->addWidget(thoughts_title);

  ai_thoughts_box = new QTextEdit;
  ai_thoughts_box->setObjectName("ai_thoughts_box");
  ai_thoughts_box->setFixedHeight(80);
  QFont italic = yahei(12);
  italic.setItalic(true);
  ai_thoughts_box->setFont(italic);
  ai_thoughts_box->setStyleSheet("QTextEdit { color: #D1D1D1; background-color: #1A1A1A; }");
  ai_thoughts_box->setReadOnly(true);
  chat_layout_->addWidget(ai_thoughts_box);

  ai_chat_log = new QTextEdit;
  ai_chat_log->setObjectName("ai_chat_log");
  ai_chat_log->setFont(yahei(14));
  ai_chat_log->setReadOnly(true);
  // The one row of this column with a stretch factor, so the log takes the height left by the
  // thoughts box, the attachments and the input.
  chat_layout_->addWidget(ai_chat_log, 1);

  file_list = new QWidget;
  file_list->setObjectName("ai_file_list");
  file_list->setAttribute(Qt::WA_StyledBackground, true);
  file_list->setStyleSheet("#ai_file_list { background-color: #1A1A2E; border-radius: 6px; }");
  file_rows_ = new QVBoxLayout(file_list);
  file_rows_->setContentsMargins(6, 4, 6, 4);
  file_rows_->setSpacing(2);
  // Stays hidden until _refresh_file_list has at least one attachment to show.
  file_list->hide();
  chat_layout_->addWidget(file_list);

  auto* input_row = new QWidget;
  auto* ih = new QHBoxLayout(input_row);
  ih->setContentsMargins(0, 0, 0, 0);
  ih->setSpacing(6);
  ai_input = new QPlainTextEdit;
  ai_input->setObjectName("ai_input");
  ai_input->setFont(yahei(14));
  ai_input->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  ai_input->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  ai_input->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  ai_input->setFixedHeight(kInputMin);
  ai_input->installEventFilter(this);
  // Text that arrives without a key (pasted with the mouse, dropped) resizes it as well.
  connect(ai_input, &QPlainTextEdit::textChanged, this, [this] { schedule_input_height(); });
  // Aligned to the bottom, like the buttons beside it, so the input keeps its lower edge level
  // with them while its height changes.
  ih->addWidget(ai_input, 1, Qt::AlignBottom);

  auto* buttons = new QVBoxLayout;
  buttons->setContentsMargins(0, 0, 0, 0);
  buttons->setSpacing(4);
  buttons->addStretch(1);
  btn_file = icon_button(QStringLiteral("📎"), 14, "#3A3A5A", "#5A5A7A", "btn_file");
  btn_voice = icon_button(kVoice, 16, kVoiceColor, kVoiceHover, "btn_voice");
  btn_plan = icon_button(kSend, 16, "#6A5ACD", "#483D8B", "btn_plan");
  buttons->addWidget(btn_file);
  buttons->addWidget(btn_voice);
  buttons->addWidget(btn_plan);
  ih->addLayout(buttons);
  chat_layout_->addWidget(input_row);
  connect(btn_plan, &QPushButton::clicked, this, [this] { send_request(); });
  connect(btn_voice, &QPushButton::clicked, this, [this] { toggle_voice_input(); });
  connect(btn_file, &QPushButton::clicked, this, [this] { _pick_files(); });
  chat_frame_->setMinimumWidth(100);
  grid_->addWidget(chat_frame_, 1, 0);

  // Row 1, column 1: the result panel.
  result_panel_ = new QWidget;
  result_panel_->setObjectName("ai_result_panel");
  auto* rv = new QVBoxLayout(result_panel_);
  rv->setContentsMargins(0, 0, 0, 0);
  rv->setSpacing(6);
  auto* rh = new QHBoxLayout;
  rh->setContentsMargins(0, 0, 0, 0);
  result_title_ = new QLabel(QStringLiteral("当前任务代码（实时监控）"));
  result_title_->setObjectName("ai_result_title");
  result_title_->setFont(yahei(12, true));
  rh->addWidget(result_title_, 1);
  btn_toggle_result_panel = new QPushButton(QStringLiteral("❯"));
  btn_toggle_result_panel->setObjectName("btn_toggle_result_panel");
  btn_toggle_result_panel->setFixedSize(30, 28);
  btn_toggle_result_panel->setFont(ui_font("Segoe UI Symbol", 15, true));
  style_icon_button(btn_toggle_result_panel, "#262626", "#3A3A3A", 8, "1px solid #5A5A5A");
  connect(btn_toggle_result_panel, &QPushButton::clicked, this, [this] { toggle_result_panel(); });
  rh->addWidget(btn_toggle_result_panel, 0, Qt::AlignRight);
  rv->addLayout(rh);
  ai_result_box = new QPlainTextEdit;
  ai_result_box->setObjectName("ai_result_box");
  ai_result_box->setFont(mono(12));
  ai_result_box->setStyleSheet("QPlainTextEdit { color: #00FFCC; background-color: #1E1E1E; }");
  rv->addWidget(ai_result_box, 1);
  rv->addStretch(0);  // keeps the toggle at the top while the result box is hidden
  grid_->addWidget(result_panel_, 1, 1);
}

// Writes through a cursor of its own on the document, so the read-only setting does not stop it
// and a selection made by the user is not used as the insertion point. The role has no effect on
// the look of the text.
void AIAgentWorkspace::append_chat(const std::string& text, const std::string& /*role*/) {
  QTextCursor cursor(ai_chat_log->document());
  cursor.movePosition(QTextCursor::End);
  QTextBlockFormat spacing;
  spacing.setTopMargin(5);
  spacing.setBottomMargin(5);
  // The first block of an empty document already exists; later text starts where the
  // previous line breaks left off, so each new block gets the spacing as it is made.
  cursor.mergeBlockFormat(spacing);
  // Two line breaks are added so that the next message starts in a fresh block after a blank one.
  // For "a\nb" the split gives "a", "b", "" and "": the first goes into the current block, the
  // other three each open a new one, and the last empty block receives the next message.
  const QStringList lines = (q(text) + "\n\n").split('\n');
  for (int i = 0; i < lines.size(); ++i) {
    if (i > 0) cursor.insertBlock(spacing);
    cursor.insertText(lines[i]);
  }
  ai_chat_log->setReadOnly(true);
  ai_chat_log->verticalScrollBar()->setValue(ai_chat_log->verticalScrollBar()->maximum());
  ai_chat_log->ensureCursorVisible();
}

// Replaces the previous thought; unlike the chat log, this box keeps no history.
void AIAgentWorkspace::update_thoughts(const std::string& text) {
  ai_thoughts_box->setPlainText(QStringLiteral("🧠 ") + q(text));
  ai_thoughts_box->setReadOnly(true);
}

// The result box is not read-only, and whatever was typed into it is lost when the next result
// replaces the whole text.
void AIAgentWorkspace::show_result(const std::string& text) { ai_result_box->setPlainText(q(text)); }

void AIAgentWorkspace::clear_input() {
  ai_input->clear();
  // Shrinks the input at once instead of waiting for the delayed measurement, which arrives at the
  // same minimum for an empty text.
  ai_input->setFixedHeight(kInputMin);
}

// Disabling btn_plan is what marks the page as busy for send_request and toggle_voice_input.
// btn_file is left enabled, so attachments can still be changed while a request is running.
void AIAgentWorkspace::set_busy(bool busy) {
  if (!busy) {
    _restore_action_buttons();
    return;
  }
  btn_plan->setText(kBusy);
  btn_plan->setEnabled(false);
  btn_voice->setEnabled(false);
}

// Puts back text, enabled state and voice button colors whatever they were before, so calling it
// on a page that is already idle does no harm.
void AIAgentWorkspace::_restore_action_buttons() {
  btn_plan->setText(kSend);
  btn_plan->setEnabled(true);
  btn_voice->setText(kVoice);
  btn_voice->setEnabled(true);
  style_icon_button(btn_voice, kVoiceColor, kVoiceHover);
}

void AIAgentWorkspace::clear_attachments() {
  _image_paths.clear();
  _refresh_file_list();
}

void AIAgentWorkspace::refresh_task_list() { app_.refresh_task_checkboxes(); }

void AIAgentWorkspace::send_request() {
  // The disabled button is the busy guard; a click that still arrives changes nothing.
  if (!btn_plan->isEnabled() || !requests_) return;
  // The text goes out untrimmed, even when it is empty, together with the current attachments.
  // Nothing is emptied here; clear_input and clear_attachments exist for that.
  requests_->send(ai_input->toPlainText().toStdString(), _image_paths);
}

bool AIAgentWorkspace::toggle_result_panel() {
  set_result_panel_visible(!result_panel_visible);
  return result_panel_visible;
}

void AIAgentWorkspace::set_result_panel_visible(bool visible) {
  // A repeated call with the same state stops here, so the workspace width is adjusted only on a
  // real change.
  if (visible == result_panel_visible) return;
  result_panel_visible = visible;
  if (visible) {
    grid_->setColumnStretch(0, 6);
    grid_->setColumnStretch(1, 4);
    grid_->setColumnMinimumWidth(1, result_panel_expanded_minsize);
    chat_layout_->setContentsMargins(0, 0, 10, 0);
    // Collapsing fixes the width by setting minimum and maximum to the same value. Both limits
    // have to be lifted here, or the panel would stay at its collapsed width although its column
    // has grown.
    result_panel_->setMinimumWidth(0);
    result_panel_->setMaximumWidth(QWIDGETSIZE_MAX);
    result_title_->show();
    btn_toggle_result_panel->setText(QStringLiteral("❯"));
    ai_result_box->show();
  } else {
    grid_->setColumnStretch(0, 1);
    // Without a stretch factor the column keeps to its collapsed width and the chat column takes
    // the rest. The title and the result box are hidden below, leaving the toggle button as the
    // way back.
    grid_->setColumnStretch(1, 0);
    grid_->setColumnMinimumWidth(1, result_panel_collapsed_minsize);
    chat_layout_->setContentsMargins(0, 0, 6, 0);
    result_panel_->setFixedWidth(result_panel_collapsed_minsize);
    result_title_->hide();
    btn_toggle_result_panel->setText(QStringLiteral("❮"));
    ai_result_box->hide();
  }
  // The argument is inverted: true reports that the panel has been collapsed. It comes last, when
  // the grid already has its new column widths.
  app_.adjust_ai_workspace_width(!visible);
}

bool AIAgentWorkspace::eventFilter(QObject* watched, QEvent* event) {
  // The event is only observed. Passing it on to the base class instead of returning true lets the
  // input handle the key release as usual.
  if (watched == ai_input && event->type() == QEvent::KeyRelease) schedule_input_height();
  return QWidget::eventFilter(watched, event);
}

// Merges several triggers into one measurement: a key stroke can cause both a text change and a
// key release, and while a measurement is pending further requests are dropped. The flag is reset
// before measuring, so a change made from then on can schedule the next one.
void AIAgentWorkspace::schedule_input_height() {
  if (height_pending_) return;
  // Measured once the input is idle, after its text has been laid out.
  height_pending_ = true;
  QTimer::singleShot(0, this, [this] {
    height_pending_ = false;
    adjust_input_height();
  });
}

void AIAgentWorkspace::adjust_input_height() {
  QTextDocument* doc = ai_input->document();
  int lines = 0;
  for (QTextBlock block = doc->begin(); block.isValid(); block = block.next()) {
    doc->documentLayout()->blockBoundingRect(block);  // lays the block out at the current width
    const QTextLayout* layout = block.layout();
    // Counts the lines as displayed, so a long paragraph wrapped into three lines adds 3. A block
    // without laid-out lines still adds 1.
    lines += layout && layout->lineCount() > 0 ? layout->lineCount() : 1;
  }
  if (lines <= 0) lines = static_cast<int>(ai_input->toPlainText().count('\n')) + 1;
  // One line gives 30 and is raised to 60, three lines give 74, and ten give 228, which is cut to
  // 220. With both scroll bars switched off, longer text is reached by moving the cursor or the
  // wheel.
  ai_input->setFixedHeight(std::max(kInputMin, std::min(kInputMax, lines * kInputLine + 8)));
}

void AIAgentWorkspace::toggle_voice_input() {
  // Dictated text would land in the input while a request is being handled, so the busy state is
  // checked here as well as by disabling the voice button.
  if (!btn_plan->isEnabled()) {
    append_chat("🔔 [系统]: 当前任务正在处理中，请稍后再试语音输入。", "system");
    return;
  }
  // Held as a copy and captured by value below, because the timer fires after this function has
  // returned.
  const std::vector<std::string> command = settings()->dictation_command;
  if (command.empty()) {
    // There is no Windows voice typing here, and Super+H would reach the desktop instead.
    update_thoughts(
        "无法调用语音输入：语音输入需要一个听写程序，请用设置 ZELVO_DICTATION_COMMAND 指定"
        "（例如 nerd-dictation begin）。");
    append_chat(
        "🔔 [系统]: 此桌面没有可用的语音输入。请用设置 ZELVO_DICTATION_COMMAND 指定一个听写程序及其参数"
        "（例如 nerd-dictation begin），它会把识别结果写入输入框。",
        "system");
    return;
  }
  ai_input->activateWindow();
  ai_input->setFocus(Qt::OtherFocusReason);
  // The dictation program types into the focused window: start it once the focus is there.
  QTimer::singleShot(150, this, [this, command] { start_dictation(command); });
}

// Needs a non-empty command, since the messages use its first element; toggle_voice_input has
// already turned an empty one away.
void AIAgentWorkspace::start_dictation(const std::vector<std::string>& command) {
  const auto started = platform::start_detached(command);
  if (!started) {
    update_thoughts("无法启动语音输入程序 " + command.front() + "：" + started.error());
    append_chat("🔔 [系统]: 语音输入程序 " + command.front() + " 无法启动：" + started.error() +
                    "。请检查设置 ZELVO_DICTATION_COMMAND。",
                "system");
    return;
  }
  // Reports only that the program was started. It runs detached, and nothing here follows its
  // later progress or its exit.
  update_thoughts("已打开语音输入，请直接说话；识别结果会自动写入输入框。");
}

void AIAgentWorkspace::_pick_files() {
  add_files(pick_files(QStringLiteral("选择文件（图片/代码/PDF）"),
                       QStringLiteral("所有支持的文件 (*.png *.jpg *.jpeg *.gif *.webp *.bmp *.cs *.py *.js *.ts *.txt "
                                      "*.md *.pdf *.docx *.xlsx);;"
                                      "图片 (*.png *.jpg *.jpeg *.gif *.webp *.bmp);;"
                                      "代码 (*.cs *.py *.js *.ts *.java *.go *.rs *.cpp *.h);;"
                                      "文档 (*.txt *.md *.pdf)")));
}

// Adds to the existing attachments in the order given. An empty list, as from a cancelled dialog,
// changes nothing but still redraws the rows.
void AIAgentWorkspace::add_files(const QStringList& files) {
  for (const QString& f : files) {
    if (f.isEmpty()) continue;
    // Normalizing lets different spellings of one path count as the same file: /a/./b.txt and
    // /a/x/../b.txt both become /a/b.txt. It works on the text alone, so a symbolic link and its
    // target remain two entries.
    const fs::path path = fs::path(f.toStdString()).lexically_normal();
    if (std::find(_image_paths.begin(), _image_paths.end(), path) == _image_paths.end()) _image_paths.push_back(path);
  }
  _refresh_file_list();
}

void AIAgentWorkspace::_remove_file(const fs::path& path) {
  // The path must not refer to an element of _image_paths itself, because erasing shifts the
  // elements while they are still being compared. The row's button passes its own copy.
  std::erase(_image_paths, path);
  _refresh_file_list();
}

void AIAgentWorkspace::_refresh_file_list() {
  // takeAt hands the layout item over to the caller, and deleting the item does not delete its
  // widget, so the two are disposed of separately.
  while (QLayoutItem* item = file_rows_->takeAt(0)) {
    if (QWidget* w = item->widget()) {
      w->hide();
      w->setParent(nullptr);
      // Deletion waits for the event loop because the click on a row's remove button leads here,
      // and destroying that button inside its own signal would crash. Hiding and detaching the row
      // first takes it off the screen right away.
      w->deleteLater();
    }
    delete item;
  }
  if (_image_paths.empty()) {
    file_list->hide();
    return;
  }
  int index = 0;
  for (const fs::path& path : _image_paths) {
    auto* row = new QWidget;
    row->setObjectName(QStringLiteral("ai_file_row_%1").arg(index++));
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(0, 0, 0, 0);
    auto* label = new QLabel(file_icon(path) + " " + q(path.filename().string()));
    label->setObjectName("ai_file_label");
    label->setFont(yahei(10));
    label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    style_label(label, "#AAA");
    h->addWidget(label, 1);
    auto* remove = new QPushButton(QStringLiteral("✕"));
    remove->setObjectName("ai_file_remove");
    remove->setFixedSize(22, 22);
    remove->setFont(yahei(10));
    style_icon_button(remove, "transparent", "#8B0000", 6, "none", "#888");
    // The path is captured by value, as the list element the loop refers to is gone once the file
    // has been removed.
    connect(remove, &QPushButton::clicked, this, [this, path] { _remove_file(path); });
    h->addWidget(remove);
    file_rows_->addWidget(row);
  }
  file_list->show();
}

void AIAgentWorkspace::import_template() {
  std::error_code ec;
  // Created before the dialog opens, so a directory that cannot be made is reported before the
  // user has picked anything. An existing directory is not an error.
  fs::create_directories(templates_dir(), ec);
  if (ec) {
    append_chat("❌ 无法创建模板目录 " + templates_dir().string() + ": " + ec.message(), "system");
    return;
  }
  import_template_files(pick_files(QStringLiteral("选择要导入的模板文件（支持多选）"),
                                   QStringLiteral("常用模板格式 (*.pptx *.xlsx *.docx *.pdf *.png *.jpg);;所有文件 (*.*)")));
}

void AIAgentWorkspace::import_template_files(const QStringList& files) {
  const fs::path dir = templates_dir();
  std::error_code ec;
  // The error code is not examined here; if the directory is missing, each copy below fails and is
  // reported under its own file name.
  fs::create_directories(dir, ec);
  std::vector<std::string> copied;
  for (const QString& f : files) {
    if (f.isEmpty()) continue;
    const fs::path source = f.toStdString();
    const fs::path target = dir / source.filename();
    // Copied beside the target and renamed over it: a failed copy leaves the old template.
    const fs::path partial = dir / ("." + source.filename().string() + ".importing");
    try {
      // Throwing sends this case through the same handler as a failed copy, so the file is
      // reported and the loop goes on. The target's existence is tested first, so equivalent is
      // asked only when there is a file to compare with.
      if (fs::exists(target) && fs::equivalent(source, target)) throw std::runtime_error("源文件就是模板目录中的同一个文件");
      fs::copy_file(source, partial, fs::copy_options::overwrite_existing);
      // Set on the partial file, so the template already carries the source's modification time
      // when it appears under its final name.
      fs::last_write_time(partial, fs::last_write_time(source));
      fs::rename(partial, target);
      copied.push_back(source.filename().string());
    } catch (const std::exception& e) {
      // Uses the overload with an error code, so a failed cleanup cannot throw out of the handler
      // and end the import of the remaining files. A partial file that was never created is no
      // error either.
      fs::remove(partial, ec);
      std::cerr << "导入 " << source.string() << " 失败: " << e.what() << std::endl;
      append_chat("❌ 导入模板 " + source.filename().string() + " 失败: " + e.what(), "system");
    }
  }
  // With nothing copied there is no summary and no message box; failures have already been written
  // to the chat one by one.
  if (copied.empty()) return;
  const std::string n = std::to_string(copied.size());
  std::string line = "🔔 [系统]: 成功导入 " + n + " 个模板到 [templates] 目录:";
  for (const auto& name : copied) line += "\n" + name;
  append_chat(line, "system");
  show_info(QStringLiteral("导入成功"),
            QStringLiteral("成功导入 %1 个模板。\n现在 AI 可以直接根据文件名调用它们。").arg(q(n)));
}

void AIAgentWorkspace::clear_ai_memory() {
  if (requests_) requests_->clear_memory();
  // The log is cleared before the confirmation is appended, so that message is the first entry of
  // the new conversation. Text waiting in the input and the attachments are kept.
  ai_chat_log->clear();
  ai_result_box->clear();
  update_thoughts("记忆已清空，准备接受新任务。");
  append_chat("🤖 [AI]: 记忆已清空，准备接受新任务。", "ai");
}

void AIAgentWorkspace::_show_login_dialog() { app_.sign_in_again(); }

}  // namespace zelvo::gui
