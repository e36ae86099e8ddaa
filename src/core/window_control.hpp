#pragma once
// What a run may do with the main window: minimise it while steps drive the desktop and
// bring it back when the run ends. Without a window both do nothing.
namespace zelvo {

class WindowControl {
 public:
  virtual ~WindowControl() = default;
  virtual void iconify() {}
  virtual void deiconify() {}
};

}  // namespace zelvo
