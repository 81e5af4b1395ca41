// What the console pages need beyond the script each page writes inline (which defines
// zelement, showItem, updateItems and update; nothing here touches those names):
// - the menu toggle of narrow screens, a check box with a label, also works from the
//   keyboard, reports its state and folds again with Escape or once a link is followed;
// - help links (TARGET="VIRIVU") open in one help window of a readable size, brought to
//   the front each time; when a pop-up is refused the link opens as the browser would.
(function () {
    "use strict";

    var HELP_WINDOW = "VIRIVU";
    var HELP_FEATURES = "width=760,height=640,resizable=yes,scrollbars=yes";

    function closest(node, test) {
        for (; node && node.nodeType === 1; node = node.parentNode) {
            if (test(node)) {
                return node;
            }
        }
        return null;
    }

    function isHelpLink(node) {
        return node.tagName === "A" && node.getAttribute("target") === HELP_WINDOW && node.href;
    }

    function openHelp(event) {
        if (event.defaultPrevented || event.button !== 0 || event.ctrlKey || event.metaKey ||
            event.shiftKey || event.altKey) {
            return;
        }
        var link = closest(event.target, isHelpLink);
        if (!link) {
            return;
        }
        var win = window.open(link.href, HELP_WINDOW, HELP_FEATURES);
        if (win) {
            event.preventDefault();
            win.focus();
        }
    }

    function setUpMenu() {
        var box = document.getElementById("menu");
        if (!box || box.type !== "checkbox") {
            return;
        }
        var label = document.querySelector("label[for='menu']");
        function sync() {
            if (label) {
                label.setAttribute("aria-expanded", box.checked ? "true" : "false");
            }
        }
        if (label) {
            label.setAttribute("role", "button");
            label.setAttribute("aria-controls", "menu");
            label.addEventListener("keydown", function (event) {
                if (event.key === "Enter" || event.key === " " || event.key === "Spacebar") {
                    event.preventDefault();
                    box.checked = !box.checked;
                    sync();
                }
            });
        }
        box.addEventListener("change", sync);
        document.addEventListener("keydown", function (event) {
            if ((event.key === "Escape" || event.key === "Esc") && box.checked) {
                box.checked = false;
                sync();
                if (label) {
                    label.focus();
                }
            }
        });
        var nav = closest(box, function (node) { return node.tagName === "NAV"; });
        if (nav) {
            nav.addEventListener("click", function (event) {
                if (box.checked && closest(event.target, function (node) { return node.tagName === "A"; })) {
                    box.checked = false;
                    sync();
                }
            });
        }
        sync();
    }

    document.addEventListener("click", openHelp);
    if (document.readyState === "loading") {
        document.addEventListener("DOMContentLoaded", setUpMenu);
    } else {
        setUpMenu();
    }
})();
