/*
 * Implements the models of menus, windows and controls and reports changes to the presenter. A
 * window or control first stores its new state and then tells the presenter, if one is installed,
 * so the presenter can read the object as it now is. Menu changes and scrolling are not reported.
 * Choosing an item or clicking a button calls its action with the object itself as sender.
 */
#include "desktop/platform/ui.h"

#include <algorithm>
#include <climits>

#include "desktop/platform/platform.h"

namespace keldon::desktop {

// ---- menus --------------------------------------------------------------------------------

menu_item::menu_item(std::string title, action act, std::string key)
    : title_(std::move(title)), key_(std::move(key)), action_(std::move(act)) {}

std::shared_ptr<menu_item> menu_item::separator_item() {
    auto item = std::make_shared<menu_item>("");
    item->separator_ = true;
    return item;
}

bool menu_item::enabled() const {
    return !separator_ && switched_on_ && (action_ || submenu_ != nullptr);
}

void menu_item::perform() {
    // An item with only a submenu is enabled too, and calling its empty action would throw, hence
    // the second test.
    if (enabled() && action_) {
        action act = action_;  // the action may replace this item's own
        act(this);
    }
}

std::shared_ptr<menu_item> menu_item::copy() const {
    // The plain copy still shares the submenu; without the next step, tags and actions set on the
    // copy's submenu would change the original's.
    auto item = std::make_shared<menu_item>(*this);
    if (submenu_ != nullptr) {
        item->submenu_ = submenu_->copy();
    }
    return item;
}

std::shared_ptr<menu_item> menu::item_at(int32_t index) const {
    return index >= 0 && index < count() ? items_[static_cast<size_t>(index)] : nullptr;
}

std::shared_ptr<menu_item> menu::item_with_tag(int64_t tag) const {
    for (const auto& item : items_) {
        if (item->tag() == tag) {
            return item;
        }
    }
    return nullptr;
}

void menu::insert_item(std::shared_ptr<menu_item> item, int32_t index) {
    index = std::clamp(index, 0, count());
    items_.insert(items_.begin() + index, std::move(item));
}

void menu::remove_item_at(int32_t index) {
    if (index >= 0 && index < count()) {
        items_.erase(items_.begin() + index);
    }
}

std::shared_ptr<menu> menu::copy() const {
    auto m = std::make_shared<menu>(title_);
    for (const auto& item : items_) {
        m->items_.push_back(item->copy());
    }
    return m;
}

// ---- windows and controls -----------------------------------------------------------------

void control::changed() const {
    // A control in no window or in a hidden one is not reported, though its new value is stored
    // all the same.
    if (owner_ != nullptr && owner_->is_visible() && platform().presenter != nullptr) {
        platform().presenter->control_changed(*this);
    }
}

void text_field::set_string_value(std::string text) {
    text_ = std::move(text);
    changed();
}

int32_t text_field::int_value() const {
    // For example, " -42x" gives -42: the blank is skipped, the sign noted, and reading stops at
    // the x.
    size_t i = 0;
    while (i < text_.size() && (text_[i] == ' ' || text_[i] == '\t' || text_[i] == '\n')) {
        ++i;
    }
    bool negative = false;
    if (i < text_.size() && (text_[i] == '+' || text_[i] == '-')) {
        negative = text_[i] == '-';
        ++i;
    }
    int64_t value = 0;
    for (; i < text_.size() && text_[i] >= '0' && text_[i] <= '9'; ++i) {
        value = value * 10 + (text_[i] - '0');
        // The cap is one above INT_MAX so that -2147483648 comes out exactly, while the same
        // digits without the sign are clamped to 2147483647 below. Capping at each digit also
        // keeps the 64-bit value from overflowing on long input.
        if (value > static_cast<int64_t>(INT_MAX) + 1) {
            value = static_cast<int64_t>(INT_MAX) + 1;  // saturated; more digits change nothing
        }
    }
    value = negative ? -value : value;
    return static_cast<int32_t>(std::clamp<int64_t>(value, INT_MIN, INT_MAX));
}

void radio_button::set_state(bool on) {
    // The others go off, and are reported, before this one goes on, so its own report comes when
    // the group is settled. Turning one off leaves the others alone, so a group may have none on.
    if (on && owner() != nullptr) {
        for (const auto& c : owner()->controls()) {
            auto* other = dynamic_cast<radio_button*>(c.get());
            if (other != nullptr && other != this && other->on_) {
                other->on_ = false;
                other->changed();
            }
        }
    }
    on_ = on;
    changed();
}

void button::perform_click() {
    if (action_) {
        action act = action_;
        act(this);
    }
}

void text_view::replace_characters(size_t at, size_t length, const std::string& text) {
    // The position is clamped first, as size() - at would wrap around for a position past the end;
    // such a position appends. The presenter gets only the inserted text, and even while the
    // window is hidden, unlike in changed().
    at = std::min(at, text_.size());
    length = std::min(length, text_.size() - at);
    text_.replace(at, length, text);
    if (platform().presenter != nullptr) {
        platform().presenter->text_added(*this, text);
    }
}

void text_view::scroll_range_to_visible(size_t at, size_t length) {
    visible_end_ = std::min(at + length, text_.size());
}

void window::add(std::shared_ptr<control> c) {
    c->owner_ = this;
    controls_.push_back(std::move(c));
}

std::shared_ptr<control> window::find(const std::string& name) const {
    for (const auto& c : controls_) {
        if (c->name() == name) {
            return c;
        }
    }
    return nullptr;
}

void window::make_key_and_order_front() {
    visible_ = true;
    if (platform().presenter != nullptr) {
        platform().presenter->window_shown(*this);
    }
}

void window::close() {
    // Only a visible window is reported as closed, so a second close does nothing. The window
    // keeps its controls and can be shown again.
    if (!visible_) {
        return;
    }
    visible_ = false;
    if (platform().presenter != nullptr) {
        platform().presenter->window_closed(*this);
    }
}

}  // namespace keldon::desktop
