// Users and groups of a host. A host keeps users (users/user@N with "name") and groups
// (groups/group@N with "name" and "members" holding user@K and group@K names); its
// access-control rules name users and groups in their "allow" and "deny" lists the same
// way. Renaming a user or group through its list form rewrites every reference in group
// members and rule lists after a completed OK, deleting one removes every reference;
// names compare exactly. wusergroup is the membership editor (a group's members, a
// rule's "Allow for" and "Deny for"): one checkbox per user and per group of the host,
// never offering a group that is the edited group or contains it at any depth, so that
// no group becomes a member of itself. It writes the checked names while reading the
// form, and only when the form's ".submitted" marker arrived.
#pragma once

#include "console/widget.h"

struct keldon_strmap;

struct keldon_wusergroup : keldon_wobject {
    keldon_string* own_group_name;  // the edited group's name ("groupname"), or null
};

void keldon_wuserlistitemautoform_factory(keldon_wobject* w) noexcept;
void keldon_wgrouplistitemautoform_factory(keldon_wobject* w) noexcept;
void keldon_wuserdellistitemform_factory(keldon_wobject* w) noexcept;
void keldon_wgroupdellistitemform_factory(keldon_wobject* w) noexcept;
void keldon_wusergroup_factory(keldon_wobject* w) noexcept;

// For every element host + prefix + R (R from 0 while it exists), each text host + prefix
// + R + suffix + "/" + kind + "@" + K equal to the old name becomes the new name, or, with
// no new name, is deleted (the same K examined again); notified writes. The host is the
// host element the widget's data path lies in; nothing outside a host.
void keldon_users_rename_in_rules(keldon_wobject* w, const char* prefix, const char* suffix, const char* kind,
                                  const char* old_name, const char* new_name) noexcept;
// The list item form of a user or group ("user", "group"): the auto-form, then, after an
// OK that changed the stored name, the references renamed. 1.
int keldon_userlistitem_handle_page(keldon_wobject* form, const char* kind) noexcept;
// The delete form of a user or group: on OK the item's element is deleted, the list's
// session values cleared, the browser sent back, and every reference removed. 1.
int keldon_userdelitem_handle_page(keldon_wobject* form, const char* kind) noexcept;

int keldon_wusergroup_init(keldon_wobject* w, keldon_request* request, const char* name, const char* caption,
                           const char* dpath) noexcept;
void keldon_wusergroup_cleanup(keldon_wobject* w) noexcept;
void keldon_wusergroup_build(keldon_wobject* w, const keldon_wargs* args) noexcept;
void keldon_wusergroup_render(keldon_wobject* w) noexcept;
int keldon_wusergroup_parse_input(keldon_wobject* w, const keldon_strmap* variables) noexcept;
keldon_string* keldon_wusergroup_display_value(keldon_wobject* w) noexcept;
