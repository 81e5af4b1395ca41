// Console pages in a real browser: headless Chromium, driven by browser_panes.py, on a form
// with each kind of pane switcher and a drop-down with a free-text field.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "tests/console/support/console_fixture.h"

namespace {

using keldon::test::ConsoleTest;
using keldon::test::shell;
using keldon::test::shell_quote;

// Serves one form from the fixture's own console server and lets an external Python script operate
// it in the browser. The description gives the form three pane switchers and a drop-down,
// start_console supplies the stored values they open with, and the script receives the form's URL
// and the login. The test itself looks only at the script's exit status and its printed summary.
constexpr const char* kPages = R"(<root><children>
<obj class="wautoform" name="f" fname="Form" dpath="server/f"><children>
  <obj class="wmultipane" name="m" fname="Mode" default="a">
    <options>
      <option key="a" value="A"><pane><children><obj class="wtext" name="x" fname="X"/></children></pane></option>
      <option key="b" value="B"><pane><children><obj class="wtext" name="y" fname="Y"/></children></pane></option>
      <option key="c" value="C"/>
    </options>
  </obj>
  <obj class="wboolpane" name="$bp" fname="Secure" testdpath="cert">
    <options>
      <option key="no" value="No"><pane><children><obj class="whidden" name="cert"/></children></pane></option>
      <option key="yes" value="Yes"><pane><children><obj class="wtext" name="cert" fname="Certificate"/></children></pane></option>
    </options>
  </obj>
  <obj class="wtripane" name="$tp" fname="Protocol" testdpath="port" testdpath2="secure">
    <options>
      <option key="0" value="HTTP"><pane><children><obj class="wtext" name="port" fname="Port"/></children></pane></option>
      <option key="1" value="HTTPS"><pane><children><obj class="wtext" name="secure" fname="Secure Port"/></children></pane></option>
      <option key="2" value="Both"><pane><children>
        <obj class="wtext" name="port" fname="Port"/><obj class="wtext" name="secure" fname="Secure Port"/>
      </children></pane></option>
    </options>
  </obj>
  <obj class="wtextselect" name="ts" fname="Listen">
    <options><option key="443"/><option key="" value="Other"/></options>
    <other class="wport"/>
  </obj>
</children></obj>
</children></root>)";

class BrowserTest : public ConsoleTest {};

TEST_F(BrowserTest, PanesAndTheFreeTextFieldFollowTheChoiceWithoutScriptErrors) {
    if (std::string why = keldon::test::browser_missing(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    // The stored values decide what the form opens with: m selects option a, cert is empty, port
    // and secure are both filled, and ts equals the listed option 443, not the free-text one.
    start_console("<f><m>a</m><cert></cert><port>80</port><secure>443</secure><ts>443</ts></f>",
                  console_settings(), kPages);
    std::string script = KELDON_TEST_SOURCE_ROOT "/tests/console/browser_panes.py";
    // Standard error is merged into the output, so a Python traceback shows up in the failure
    // message.
    keldon::test::shell_result r =
        shell("/usr/bin/python3 " + shell_quote(script) + " " +
              shell_quote("http://127.0.0.1:" + std::to_string(port_) + "/f") + " " + keldon::test::kLogin +
              " " + keldon::test::kPassword + " 2>&1");
    EXPECT_EQ(r.status, 0) << r.output;
    // Checked besides the status, so a script that exits with 0 before reaching its summary still
    // fails the test.
    EXPECT_NE(r.output.find("0 check(s) failed"), std::string::npos) << r.output;
}

}  // namespace
