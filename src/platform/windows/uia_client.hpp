/*
 * Declares by hand the COM interfaces for inspecting the user interface of other programs. The
 * automation object supplies the root element, the element at a point and a tree walker; the
 * walker steps between elements; an element supplies its properties and, through a pattern, its
 * value. Calls find their method by table position, so the order and number of virtual methods
 * matter and their names do not.
 */
#pragma once
// The UI Automation client interfaces this program calls. MinGW-w64's headers declare only
// their identifiers, so the interfaces are declared here in the system's vtable order;
// methods this program does not call stand as untyped slots of the same size.
#include <windows.h>
#include <oleauto.h>

// COM interfaces have no destructors in their tables: a virtual one would break the layout.
#ifdef __GNUC__
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
#endif

namespace zelvo::platform::win::uia {

// {ff48dba4-60ef-4201-aa87-54103eef594e}
inline constexpr CLSID kClsidCUIAutomation = {0xff48dba4, 0x60ef, 0x4201, {0xaa, 0x87, 0x54, 0x10, 0x3e, 0xef, 0x59, 0x4e}};
// {30cbe57d-d9d0-452a-ab13-7ac5ac4825ee}
inline constexpr IID kIidIUIAutomation = {0x30cbe57d, 0xd9d0, 0x452a, {0xab, 0x13, 0x7a, 0xc5, 0xac, 0x48, 0x25, 0xee}};
// {34723aff-0c9d-49d0-9896-7ab52df8cd8a}
inline constexpr IID kIidIUIAutomation2 = {0x34723aff, 0x0c9d, 0x49d0, {0x98, 0x96, 0x7a, 0xb5, 0x2d, 0xf8, 0xcd, 0x8a}};
// {a94cd8b1-0844-4cd6-9d2d-640537ab39e9}
inline constexpr IID kIidValuePattern = {0xa94cd8b1, 0x0844, 0x4cd6, {0x9d, 0x2d, 0x64, 0x05, 0x37, 0xab, 0x39, 0xe9}};
// Goes with kIidValuePattern: GetCurrentPatternAs takes both, and they have to name the same
// pattern.
inline constexpr int kValuePatternId = 10002;

// One node of the automation tree. IUnknown fills table entries 0 to 2, so SetFocus is entry 3 and
// get_CurrentBoundingRectangle, the 41st method here, is entry 43. Removing or reordering a slot
// would send later calls to other methods without a compile error.
struct IUIAutomationElement : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE SetFocus() = 0;
  // Slots hold a position only. Where void* stands for a typed pointer the size is the same;
  // before calling a slot, give it its real signature and leave it in its place.
  virtual HRESULT STDMETHODCALLTYPE slot_GetRuntimeId(void*) = 0;
  virtual HRESULT STDMETHODCALLTYPE slot_FindFirst(int, void*, void*) = 0;
  virtual HRESULT STDMETHODCALLTYPE slot_FindAll(int, void*, void*) = 0;
  virtual HRESULT STDMETHODCALLTYPE slot_FindFirstBuildCache(int, void*, void*, void*) = 0;
  virtual HRESULT STDMETHODCALLTYPE slot_FindAllBuildCache(int, void*, void*, void*) = 0;
  virtual HRESULT STDMETHODCALLTYPE slot_BuildUpdatedCache(void*, void*) = 0;
  virtual HRESULT STDMETHODCALLTYPE slot_GetCurrentPropertyValue(int, void*) = 0;
  virtual HRESULT STDMETHODCALLTYPE slot_GetCurrentPropertyValueEx(int, BOOL, void*) = 0;
  virtual HRESULT STDMETHODCALLTYPE slot_GetCachedPropertyValue(int, void*) = 0;
  virtual HRESULT STDMETHODCALLTYPE slot_GetCachedPropertyValueEx(int, BOOL, void*) = 0;
  // The void** carries no type, so riid must match the pointer whose address is passed, such as
  // kIidValuePattern for an IUIAutomationValuePattern*. The caller releases the object.
  virtual HRESULT STDMETHODCALLTYPE GetCurrentPatternAs(int pattern, REFIID riid, void** object) = 0;
  virtual HRESULT STDMETHODCALLTYPE slot_GetCachedPatternAs(int, REFIID, void**) = 0;
  virtual HRESULT STDMETHODCALLTYPE slot_GetCurrentPattern(int, void*) = 0;
  virtual HRESULT STDMETHODCALLTYPE slot_GetCachedPattern(int, void*) = 0;
  virtual HRESULT STDMETHODCALLTYPE slot_GetCachedParent(void*) = 0;
  virtual HRESULT STDMETHODCALLTYPE slot_GetCachedChildren(void*) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentProcessId(int* pid) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentControlType(int* type) = 0;
  // This text is localized, so code that decides by type should compare get_CurrentControlType
  // with ControlType instead.
  virtual HRESULT STDMETHODCALLTYPE get_CurrentLocalizedControlType(BSTR* text) = 0;
  // As with the other BSTR getters, the string belongs to the caller, who frees it with
  // SysFreeString; a null BSTR counts as an empty string.
  virtual HRESULT STDMETHODCALLTYPE get_CurrentName(BSTR* text) = 0;
  virtual HRESULT STDMETHODCALLTYPE slot_get_CurrentAcceleratorKey(BSTR*) = 0;
  virtual HRESULT STDMETHODCALLTYPE slot_get_CurrentAccessKey(BSTR*) = 0;
  virtual HRESULT STDMETHODCALLTYPE slot_get_CurrentHasKeyboardFocus(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE slot_get_CurrentIsKeyboardFocusable(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE slot_get_CurrentIsEnabled(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentAutomationId(BSTR* text) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentClassName(BSTR* text) = 0;
  virtual HRESULT STDMETHODCALLTYPE slot_get_CurrentHelpText(BSTR*) = 0;
  virtual HRESULT STDMETHODCALLTYPE slot_get_CurrentCulture(int*) = 0;
  virtual HRESULT STDMETHODCALLTYPE slot_get_CurrentIsControlElement(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE slot_get_CurrentIsContentElement(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE slot_get_CurrentIsPassword(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE slot_get_CurrentNativeWindowHandle(void*) = 0;
  virtual HRESULT STDMETHODCALLTYPE slot_get_CurrentItemType(BSTR*) = 0;
  virtual HRESULT STDMETHODCALLTYPE slot_get_CurrentIsOffscreen(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE slot_get_CurrentOrientation(int*) = 0;
  virtual HRESULT STDMETHODCALLTYPE slot_get_CurrentFrameworkId(BSTR*) = 0;
  virtual HRESULT STDMETHODCALLTYPE slot_get_CurrentIsRequiredForForm(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE slot_get_CurrentItemStatus(BSTR*) = 0;
  // The rectangle holds edges in screen coordinates, not a size: {100, 50, 300, 90} is 200 wide
  // and 40 high.
  virtual HRESULT STDMETHODCALLTYPE get_CurrentBoundingRectangle(RECT* rect) = 0;
  // Later methods are not called.
};

// Moves through the tree one step at a time. An element handed out carries a reference that the
// caller releases, including elements merely passed over on the way to another.
struct IUIAutomationTreeWalker : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetParentElement(IUIAutomationElement* e, IUIAutomationElement** parent) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetFirstChildElement(IUIAutomationElement* e, IUIAutomationElement** first) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetLastChildElement(IUIAutomationElement* e, IUIAutomationElement** last) = 0;
  // Children are visited with GetFirstChildElement and then this method, feeding each result back
  // in. The end shows as a null element, so a loop has to test the pointer as well as the HRESULT.
  virtual HRESULT STDMETHODCALLTYPE GetNextSiblingElement(IUIAutomationElement* e, IUIAutomationElement** next) = 0;
  // Later methods are not called.
};

// The object created from kClsidCUIAutomation, where the other interfaces are reached from. Its 12
// named methods and 43 numbered ones make 55; with IUnknown's three the table has 58 entries, 0 to
// 57.
struct IUIAutomation : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE slot_CompareElements(void*, void*, BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE slot_CompareRuntimeIds(void*, void*, BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetRootElement(IUIAutomationElement** root) = 0;
  virtual HRESULT STDMETHODCALLTYPE slot_ElementFromHandle(void*, void*) = 0;
  // POINT travels by value, so unlike the pointer parameters it cannot be replaced by void*
  // without changing how the arguments are passed.
  virtual HRESULT STDMETHODCALLTYPE ElementFromPoint(POINT pt, IUIAutomationElement** element) = 0;
  virtual HRESULT STDMETHODCALLTYPE slot_GetFocusedElement(void*) = 0;
  virtual HRESULT STDMETHODCALLTYPE slot_GetRootElementBuildCache(void*, void*) = 0;
  virtual HRESULT STDMETHODCALLTYPE slot_ElementFromHandleBuildCache(void*, void*, void*) = 0;
  virtual HRESULT STDMETHODCALLTYPE slot_ElementFromPointBuildCache(POINT, void*, void*) = 0;
  virtual HRESULT STDMETHODCALLTYPE slot_GetFocusedElementBuildCache(void*, void*) = 0;
  virtual HRESULT STDMETHODCALLTYPE slot_CreateTreeWalker(void*, void*) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ControlViewWalker(IUIAutomationTreeWalker** walker) = 0;
  // 43 further methods (views, conditions, event handlers, conversions), not called here
  // but counted, since IUIAutomation2 continues the table after them.
  virtual HRESULT STDMETHODCALLTYPE slot12() = 0;
  // The number is the position within this interface, counted from 0 after IUnknown's methods, so
  // slot13 is table entry 16. The empty parameter lists are placeholders, so these methods must
  // not be called as declared.
  virtual HRESULT STDMETHODCALLTYPE slot13() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot14() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot15() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot16() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot17() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot18() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot19() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot20() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot21() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot22() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot23() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot24() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot25() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot26() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot27() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot28() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot29() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot30() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot31() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot32() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot33() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot34() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot35() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot36() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot37() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot38() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot39() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot40() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot41() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot42() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot43() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot44() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot45() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot46() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot47() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot48() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot49() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot50() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot51() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot52() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot53() = 0;
  virtual HRESULT STDMETHODCALLTYPE slot54() = 0;
};

// Continues the table at entry 58, right after slot54. One slot too many or too few in
// IUIAutomation would make both timeout setters call something else.
struct IUIAutomation2 : public IUIAutomation {
  virtual HRESULT STDMETHODCALLTYPE slot_get_AutoSetFocus(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE slot_put_AutoSetFocus(BOOL) = 0;
  virtual HRESULT STDMETHODCALLTYPE slot_get_ConnectionTimeout(DWORD*) = 0;
  // Table entry 61. Both timeouts are in milliseconds and bound how long a call waits for an
  // unresponsive program.
  virtual HRESULT STDMETHODCALLTYPE put_ConnectionTimeout(DWORD ms) = 0;
  virtual HRESULT STDMETHODCALLTYPE slot_get_TransactionTimeout(DWORD*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_TransactionTimeout(DWORD ms) = 0;
};

struct IUIAutomationValuePattern : public IUnknown {
  // The argument must be a real BSTR, made with SysAllocString or the like, because its length is
  // stored in front of the text; a plain wide literal has none. The caller still frees it
  // afterwards.
  virtual HRESULT STDMETHODCALLTYPE SetValue(BSTR value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentValue(BSTR* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentIsReadOnly(BOOL* read_only) = 0;
};

// Control type identifiers (UIA_…ControlTypeId).
enum ControlType : int {
  // The enum is unscoped with an int base, so its values compare directly with what
  // get_CurrentControlType returns, and an identifier not named here still fits the type. The
  // numbers are the system's and have gaps, so a new entry needs its explicit value.
  Button = 50000, CheckBox = 50002, ComboBox = 50003, Edit = 50004, ListItem = 50007, List = 50008,
  Menu = 50009, MenuBar = 50010, MenuItem = 50011, RadioButton = 50013, StatusBar = 50017, Tab = 50018,
  TabItem = 50019, Text = 50020, Tree = 50023, TreeItem = 50024, Group = 50026, Document = 50030,
  SplitButton = 50031, Window = 50032, Pane = 50033, TitleBar = 50037,
};

}  // namespace zelvo::platform::win::uia

#ifdef __GNUC__
#pragma GCC diagnostic pop
#endif
