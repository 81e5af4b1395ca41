// What the desktop application shows: menus and their items, windows and panels with
// their controls (text fields, radio buttons, buttons, a text view), and alerts. The
// objects are models the application's code reads and changes; the platform's `ui`
// presents them (and learns of each change a person would see) and runs alerts.
//
// Thread rule: every object here is used on the main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "desktop/platform/object.h"

namespace keldon::desktop {

class menu;
class window;

// ---- menus --------------------------------------------------------------------------------

// An item is enabled when it has an action (or a submenu) and was not switched off with
// set_enabled(false); a separator never is. Only an enabled item can be chosen.
class menu_item : public object {
public:
    explicit menu_item(std::string title, action act = {}, std::string key = {});
    static std::shared_ptr<menu_item> separator_item();

    const std::string& title() const { return title_; }
    void set_title(std::string title) { title_ = std::move(title); }
    int64_t tag() const { return tag_; }
    void set_tag(int64_t tag) { tag_ = tag; }
    const std::string& key_equivalent() const { return key_; }
    bool is_separator() const { return separator_; }

    bool has_action() const { return static_cast<bool>(action_); }
    void set_action(action act) { action_ = std::move(act); }
    void set_enabled(bool on) { switched_on_ = on; }
    bool enabled() const;
    // Sends the action with this item as sender (nothing when the item is not enabled).
    void perform();

    const std::shared_ptr<menu>& submenu() const { return submenu_; }
    void set_submenu(std::shared_ptr<menu> m) { submenu_ = std::move(m); }

    // A copy with its own copy of the submenu.
    std::shared_ptr<menu_item> copy() const;

private:
    std::string title_;
    std::string key_;
    int64_t tag_ = 0;
    action action_;
    bool switched_on_ = true;
    bool separator_ = false;
    std::shared_ptr<menu> submenu_;
};

class menu : public object {
public:
    explicit menu(std::string title) : title_(std::move(title)) {}
    const std::string& title() const { return title_; }
    int32_t count() const { return static_cast<int32_t>(items_.size()); }
    // Null outside 0..count-1.
    std::shared_ptr<menu_item> item_at(int32_t index) const;
    // The first item with the tag, or null.
    std::shared_ptr<menu_item> item_with_tag(int64_t tag) const;
    // At the index (clamped to 0..count).
    void insert_item(std::shared_ptr<menu_item> item, int32_t index);
    void add_item(std::shared_ptr<menu_item> item) { insert_item(std::move(item), count()); }
    // Nothing outside 0..count-1.
    void remove_item_at(int32_t index);
    // A deep copy: every item and submenu copied.
    std::shared_ptr<menu> copy() const;

private:
    std::string title_;
    std::vector<std::shared_ptr<menu_item>> items_;
};

// ---- windows and controls -----------------------------------------------------------------

// A control belongs to the window it was added to; its name identifies it there.
class control : public object {
public:
    explicit control(std::string name) : name_(std::move(name)) {}
    const std::string& name() const { return name_; }
    window* owner() const { return owner_; }

protected:
    // Tells the platform a person would see the change (while the window is shown).
    void changed() const;

private:
    friend class window;
    std::string name_;
    window* owner_ = nullptr;
};

class text_field : public control {
public:
    using control::control;
    const std::string& string_value() const { return text_; }
    void set_string_value(std::string text);
    // The number the text begins with, as the platform reads it: leading blanks, an
    // optional sign and digits; 0 when there are none; saturated to the 32-bit range.
    int32_t int_value() const;

private:
    std::string text_;
};

// The radio buttons of one window form one group: turning one on turns the others off.
class radio_button : public control {
public:
    using control::control;
    bool state() const { return on_; }
    void set_state(bool on);

private:
    bool on_ = false;
};

class button : public control {
public:
    button(std::string name, action act) : control(std::move(name)), action_(std::move(act)) {}
    bool has_action() const { return static_cast<bool>(action_); }
    // Sends the action with this button as sender.
    void perform_click();

private:
    action action_;
};

// Text that only grows at the application's request; the log of the main window.
class text_view : public control {
public:
    using control::control;
    const std::string& string() const { return text_; }
    size_t length() const { return text_.size(); }
    // Replaces length bytes at the position (clamped to the text) with the text.
    void replace_characters(size_t at, size_t length, const std::string& text);
    void scroll_range_to_visible(size_t at, size_t length);
    size_t visible_end() const { return visible_end_; }
    bool editable() const { return editable_; }
    void set_editable(bool on) { editable_ = on; }

private:
    std::string text_;
    size_t visible_end_ = 0;
    bool editable_ = true;
};

class window : public object {
public:
    explicit window(std::string title) : title_(std::move(title)) {}
    const std::string& title() const { return title_; }
    // Takes the control into this window.
    void add(std::shared_ptr<control> c);
    // The control with the name, or null.
    std::shared_ptr<control> find(const std::string& name) const;
    const std::vector<std::shared_ptr<control>>& controls() const { return controls_; }
    void make_key_and_order_front();
    void close();
    bool is_visible() const { return visible_; }

private:
    std::string title_;
    std::vector<std::shared_ptr<control>> controls_;
    bool visible_ = false;
};

// A dialog's window.
class panel : public window {
public:
    using window::window;
};

// ---- alerts -------------------------------------------------------------------------------

enum class alert_style : int32_t { warning = 0, informational = 1, critical = 2 };

// The code of the alert's first button; the n-th button returns this + n - 1.
inline constexpr int32_t KELDON_ALERT_FIRST_BUTTON = 1000;

struct alert {
    alert_style style = alert_style::warning;
    std::string message;      // the bold message text
    std::string informative;  // the smaller text below it
    // Without any, the platform shows its one default button ("OK", code 1000).
    std::vector<std::string> buttons;
};

// ---- the presenter ------------------------------------------------------------------------

class ui {
public:
    virtual ~ui() = default;
    // Shows the alert modally; the code of the button pressed.
    virtual int32_t run_alert(const alert& a) = 0;
    // A window came to the front, or was closed.
    virtual void window_shown(const window& w) = 0;
    virtual void window_closed(const window& w) = 0;
    // A control of a shown window changed (a text view's insertions come as text_added).
    virtual void control_changed(const control& c) = 0;
    virtual void text_added(const text_view& view, const std::string& text) = 0;
};

}  // namespace keldon::desktop
