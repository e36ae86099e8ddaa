#include "gui/element_picker.hpp"

#include "cdp/browser.hpp"
#include "core/ignored.hpp"
#include "gui/background.hpp"
#include "gui/gui_style.hpp"
#include "platform/accessibility.hpp"
#include "rpa_engine/browser/chrome_session.hpp"
#include "rpa_engine/steps/element_pick.hpp"
#include "rpa_engine/steps/desktop_pick.hpp"

#include <QBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

namespace zelvo::gui {

namespace {

using rpa_engine::PickPurpose;

QString q(const std::string& s) { return QString::fromStdString(s); }

const QString kPickText = QStringLiteral("🎯 拾取");
const QString kCancelText = QStringLiteral("⏹ 取消拾取");

// Hands a callable to the UI thread, where it runs unless its widget has gone meanwhile.
using Post = std::function<void(std::function<void()>)>;
// Set when a pick should give up: the user cancelled, or its button went.
using StopFlag = std::shared_ptr<std::atomic<bool>>;

// Inserts w into the row's line that holds `after`, right behind it.
void insert_after(QWidget* after, QWidget* w) {
  std::function<bool(QLayout*)> walk = [&](QLayout* layout) -> bool {
    if (!layout) return false;
    const int at = layout->indexOf(after);
    if (at >= 0) {
      if (auto* box = qobject_cast<QBoxLayout*>(layout)) {
        box->insertWidget(at + 1, w);
        return true;
      }
    }
    for (int i = 0; i < layout->count(); ++i) {
      if (walk(layout->itemAt(i)->layout())) return true;
    }
    return false;
  };
  QWidget* row = after->parentWidget();
  if (!row || !walk(row->layout())) w->setParent(row);
}

// The automation browser for a pick: started as "手动启动浏览器" does when its port does
// not answer. Throws with a message for the label when it cannot be reached.
cdp::Browser attach_browser(AppContext* app, bool may_start) {
  const int port = cdp::debug_port();
  if (!rpa_engine::is_chrome_debug_port_ready(port, 1.0)) {
    if (!may_start || !app) throw std::runtime_error("浏览器未运行");
    if (!rpa_engine::launch_chrome(*app) || !rpa_engine::wait_for_chrome_debug_port(port, 15.0, 0.3))
      throw std::runtime_error("无法启动自动化浏览器");
  }
  return cdp::Browser::connect(port, cdp::Ms(5000));
}

// The count label beside a web selector entry.
class MatchCount : public QLabel {
 public:
  MatchCount(WorkPool& pool, QLineEdit* selector, QLineEdit* url, PickPurpose purpose)
      : pool_(&pool), selector_(selector), url_(url), purpose_(purpose) {
    setMinimumWidth(70);
    setToolTip(QStringLiteral("选择器在自动化浏览器里的匹配数（修改后检查）"));
    connect(selector, &QLineEdit::editingFinished, this, [this] { refresh(); });
  }

  // Counts the entry's selector on the work pool; a request made while one runs is made
  // again when it is back. The count is dropped if the label has gone by then.
  void refresh() {
    const std::string sel = selector_->text().trimmed().toStdString();
    if (sel.empty()) {
      show_text({}, {});
      return;
    }
    if (busy_) {
      again_ = true;
      return;
    }
    again_ = false;
    setText(QStringLiteral("…"));
    const std::string address = url_ ? url_->text().trimmed().toStdString() : std::string();
    const PickPurpose purpose = purpose_;
    busy_ = run_for(
        *pool_, this, "选择器匹配计数",
        [sel, address, purpose] {
          rpa_engine::SelectorCount n;
          try {
            cdp::Browser browser = attach_browser(nullptr, false);
            n = rpa_engine::count_for_step(browser, purpose, sel, address);
            browser.disconnect();
          } catch (const std::exception& e) {
            n.count = -1;
            n.error = e.what();
          }
          return n;
        },
        [this](const rpa_engine::SelectorCount& n) {
          busy_ = false;
          shown(n);
          if (again_) refresh();
        });
    if (!busy_) show_text(QStringLiteral("⚪ ") + q(kWorkPoolBusy), "#888888");
  }

  void shown(const rpa_engine::SelectorCount& n) {
    if (n.count < 0) {
      show_text(QStringLiteral("⚪ ") + q(n.error), "#888888");
    } else if (!n.error.empty()) {
      show_text(QStringLiteral("❌ 选择器无效"), "#FF4444", q(n.error));
    } else if (n.count == 0) {
      show_text(QStringLiteral("❌ 未找到"), "#FF4444");
    } else {
      const QString where = n.in_frame ? QStringLiteral(" (框架内)") : QString();
      show_text((n.count == 1 ? QStringLiteral("✅ 匹配 1 个") : QStringLiteral("⚠️ 匹配 %1 个").arg(n.count)) + where,
                n.count == 1 ? "#00C853" : "#FF8C00");
    }
  }

  void show_text(const QString& text, const QString& color, const QString& tip = {}) {
    setText(text);
    setStyleSheet(color.isEmpty() ? QString() : QStringLiteral("color:%1;").arg(color));
    if (!tip.isEmpty()) setToolTip(tip);
  }

 private:
  WorkPool* pool_;
  QLineEdit* selector_;
  QLineEdit* url_;
  PickPurpose purpose_;
  bool busy_ = false;
  bool again_ = false;
};

// A pick runs as a job of the work pool. The job owns what it uses (the button may go while
// it runs: closing the editor or the window does not wait for the user to point); results
// and hover texts reach the button only while it exists. The button's going and the
// application's shutdown end the pick.
class PickButton : public QPushButton {
 public:
  explicit PickButton(WorkPool& pool) : QPushButton(kPickText), pool_(&pool) {
    setCursor(Qt::PointingHandCursor);
    role_button(this, "muted");
    connect(this, &QPushButton::clicked, this, [this] {
      if (picking_) {
        cancel();
        return;
      }
      if (QWidget* w = window()) cancel_element_picks(w);
      begin();
    });
  }
  ~PickButton() override { *stop_ = true; }
  void cancel() { *stop_ = true; }
  bool picking() const { return picking_; }

 protected:
  // Made on the UI thread; runs on a worker. It touches the button only in what it hands
  // to `post`, and gives up once `stop` is set.
  virtual std::function<void(const Post& post)> make_job(const StopFlag& stop) = 0;
  // On the UI thread when the pool takes no more work.
  virtual void refused() = 0;

  void begin() {
    stop_ = std::make_shared<std::atomic<bool>>(false);
    picking_ = true;
    setText(kCancelText);
    auto job = make_job(stop_);
    const bool taken = pool_->run_delivering(
        "元素拾取", [job = std::move(job), guard = QPointer<QObject>(this)](const WorkPool::Deliver& deliver) {
          const Post post = [&deliver, guard](std::function<void()> fn) {
            deliver([guard, fn = std::move(fn)] {
              if (guard) fn();
            });
          };
          try {
            job(post);
          } catch (...) {
            ignore_exception("元素拾取");  // the jobs report their own errors
          }
        });
    if (!taken) {
      done();
      refused();
      return;
    }
    // The editor stays on top of everything: out of the way while the user points.
    if (QWidget* w = window(); w && w->isVisible()) w->showMinimized();
  }
  // Back on the UI thread: the button is ready for the next pick.
  void done() {
    picking_ = false;
    setText(kPickText);
    if (QWidget* w = window(); w && w->isMinimized()) {
      w->showNormal();
      w->raise();
      w->activateWindow();
    }
  }
 private:
  WorkPool* pool_;
  StopFlag stop_ = std::make_shared<std::atomic<bool>>(false);
  bool picking_ = false;
};

class WebPickButton : public PickButton {
 public:
  WebPickButton(AppContext& app, QLineEdit* selector, QLineEdit* url, PickPurpose purpose, MatchCount* count)
      : PickButton(app.work_pool()), app_(&app), selector_(selector), url_(url), purpose_(purpose), count_(count) {
    setToolTip(QStringLiteral("在自动化浏览器的网页上点选元素（Esc 取消）"));
  }

 protected:
  std::function<void(const Post&)> make_job(const StopFlag& stop) override {
    const std::string address = url_ ? url_->text().trimmed().toStdString() : std::string();
    // The application outlives its views, and its shutdown ends the pick before the pool
    // stops waiting for it.
    return [app = app_, purpose = purpose_, address, stop, this](const Post& post) {
      rpa_engine::WebPick p;
      try {
        cdp::Browser browser = attach_browser(app, true);
        p = rpa_engine::pick_web_element(browser, purpose, address,
                                     [stop, app] { return stop->load() || app->shutting_down(); });
        browser.disconnect();
      } catch (const std::exception& e) {
        p.status = rpa_engine::WebPick::Status::Failed;
        p.error = e.what();
      }
      post([this, p] { finish(p); });
    };
  }
  void refused() override { count_->show_text(QStringLiteral("❌ ") + q(kWorkPoolBusy), "#FF4444"); }

 private:
  void finish(const rpa_engine::WebPick& p) {
    done();
    if (p.status == rpa_engine::WebPick::Status::Cancelled) return;
    if (p.status == rpa_engine::WebPick::Status::Failed) {
      count_->show_text(QStringLiteral("❌ ") + q(p.error), "#FF4444", q(p.error));
      return;
    }
    if (p.selector.empty()) {
      count_->show_text(QStringLiteral("❌ 无可用选择器"), "#FF4444", q(p.error));
      return;
    }
    selector_->setText(q(p.selector));
    if (url_ && p.in_frame) url_->setText(q(p.url));
    rpa_engine::SelectorCount n;
    n.count = p.count;
    n.in_frame = p.in_frame;
    count_->shown(n);
    if (!p.verified) count_->show_text(QStringLiteral("⚠️ 步骤找不到所选元素"), "#FF8C00", q(p.error));
    else count_->setToolTip(q(p.element));
  }

  AppContext* app_;
  QLineEdit* selector_;
  QLineEdit* url_;
  PickPurpose purpose_;
  MatchCount* count_;
};

// The floating label that follows the pointer during a desktop pick.
class PointerTip : public QLabel {
 public:
  PointerTip() : QLabel(nullptr, Qt::ToolTip | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint) {
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setStyleSheet(QStringLiteral("background:#1e1e1e; color:#ffffff; border:1px solid #ff6a00; padding:3px 6px;"));
  }
};

class DesktopPickButton : public PickButton {
 public:
  struct Fields {
    QLineEdit* selector = nullptr;
    QLineEdit* x = nullptr;
    QLineEdit* y = nullptr;
    QLineEdit* region[4] = {nullptr, nullptr, nullptr, nullptr};  // x1, y1, x2, y2
  };
  DesktopPickButton(AppContext& app, Fields fields) : PickButton(app.work_pool()), app_(&app), fields_(fields) {
    setToolTip(QStringLiteral("在桌面上点选控件（Esc 取消）"));
    status_ = new QLabel;
    status_->setObjectName(QStringLiteral("pick_status"));
  }
  ~DesktopPickButton() override { delete tip_; }
  QLabel* status() const { return status_; }

 protected:
  std::function<void(const Post&)> make_job(const StopFlag& stop) override {
    return [stop, app = app_, this](const Post& post) {
      rpa_engine::DesktopPickOptions o;
      o.cancelled = [stop, app] { return stop->load() || app->shutting_down(); };
      o.on_hover = [&post, this](platform::Point p, const std::optional<platform::Control>& c) {
        const std::string text = "(" + std::to_string(p.x) + ", " + std::to_string(p.y) + ")  " +
                                 rpa_engine::describe_control(c) + "\n单击拾取，Esc 取消";
        post([this, p, text] { hover(p, q(text)); });
      };
      rpa_engine::DesktopPick r;
      try {
        r = rpa_engine::pick_desktop_control(platform::Accessibility::shared(), o);
      } catch (const std::exception& e) {
        r.error = e.what();
      }
      post([this, r] { finish(r); });
    };
  }
  void refused() override { status_->setText(QStringLiteral("❌ ") + q(kWorkPoolBusy)); }

 private:
  void hover(platform::Point p, const QString& text) {
    if (!picking()) return;
    if (!tip_) tip_ = new PointerTip;
    tip_->setText(text);
    tip_->adjustSize();
    tip_->move(p.x + 18, p.y + 18);
    tip_->show();
  }

  void finish(const rpa_engine::DesktopPick& r) {
    done();
    if (tip_) tip_->hide();
    if (r.status == rpa_engine::DesktopPick::Status::Cancelled) return;
    if (r.status == rpa_engine::DesktopPick::Status::Failed) {
      status_->setText(QStringLiteral("❌ ") + q(r.error));
      return;
    }
    const auto num = [](int v) { return QString::number(v); };
    if (fields_.selector && !r.selector.empty()) fields_.selector->setText(q(r.selector));
    // The click's point is the coordinate fallback of a mouse step, and its target when
    // the control has no usable name.
    if (fields_.x && fields_.y) {
      fields_.x->setText(num(r.at.x));
      fields_.y->setText(num(r.at.y));
      if (fields_.selector && r.selector.empty()) fields_.selector->clear();
    }
    if (fields_.region[0] && r.control && !r.control->bounds.empty()) {
      const auto& b = r.control->bounds;
      const int v[4] = {b.left, b.top, b.right(), b.bottom()};
      for (int i = 0; i < 4; ++i) fields_.region[i]->setText(num(v[i]));
    }
    status_->setText(r.selector.empty() ? QStringLiteral("📍 (%1, %2) 无可用控件名").arg(r.at.x).arg(r.at.y)
                                        : QStringLiteral("✅ ") + q(rpa_engine::describe_control(r.control)));
  }

  AppContext* app_;
  Fields fields_;
  QLabel* status_ = nullptr;
  PointerTip* tip_ = nullptr;
};

QLineEdit* entry(const std::map<std::string, QLineEdit*>& entries, const char* key) {
  auto it = entries.find(key);
  return it == entries.end() ? nullptr : it->second;
}

void add_web(AppContext& app, QLineEdit* field, QLineEdit* url, PickPurpose purpose, const QString& name) {
  if (!field) return;
  auto* count = new MatchCount(app.work_pool(), field, url, purpose);
  auto* button = new WebPickButton(app, field, url, purpose, count);
  button->setObjectName(QStringLiteral("pick_") + name);
  count->setObjectName(QStringLiteral("pick_count_") + name);
  insert_after(field, button);
  insert_after(button, count);
}

}  // namespace

void add_element_pickers(AppContext& app, const std::string& type, const std::map<std::string, QLineEdit*>& entries) {
  QLineEdit* selector = entry(entries, "selector");
  if (type == "mouse" || type == "keyboard" || type == "clear") {
    add_web(app, selector, entry(entries, "url"), PickPurpose::Element, "selector");
  } else if (type == "set_variable" || type == "ocr") {
    add_web(app, selector, nullptr, PickPurpose::MainFrame, "selector");
  } else if (type == "scraper") {
    add_web(app, entry(entries, "table_id"), nullptr, PickPurpose::Table, "table_id");
    add_web(app, entry(entries, "next_btn"), nullptr, PickPurpose::NextButton, "next_btn");
  } else if (type == "desktop_mouse" || type == "desktop_keyboard" || type == "desktop_ocr") {
    DesktopPickButton::Fields f;
    f.selector = selector;
    f.x = entry(entries, "x");
    f.y = entry(entries, "y");
    const char* keys[4] = {"x1", "y1", "x2", "y2"};
    for (int i = 0; i < 4; ++i) f.region[i] = entry(entries, keys[i]);
    QLineEdit* after = f.y ? f.y : f.region[3] ? f.region[3] : selector;
    if (!after || (type == "desktop_ocr" && !f.region[3])) return;
    auto* button = new DesktopPickButton(app, f);
    button->setObjectName(QStringLiteral("pick_desktop"));
    insert_after(after, button);
    insert_after(button, button->status());
  }
}

void cancel_element_picks(QWidget* window) {
  if (!window) return;
  for (QPushButton* b : window->findChildren<QPushButton*>()) {
    auto* pick = dynamic_cast<PickButton*>(b);
    if (pick && pick->picking()) pick->cancel();
  }
}

}  // namespace zelvo::gui
