// Path fields and the path browser on the console: what each kind of path field accepts
// (the write test leaving the file system as it was), the browse button's redirect, the
// folders and names the browser lists (escaped, sorted, aliases winning), its arguments
// (missing folders, files, climbing, unreadable folders) and the "set_" link that puts a
// path into the field and nothing into keldon.conf until OK.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "console/console.h"
#include "runtime/string.h"
#include "tests/console/support/console_fixture.h"
#include "tests/modules/support/keldonws_run.h"

namespace {

using keldon::test::ConsoleTest;
using keldon::test::flatten_conf;
using keldon::test::read_file;
using keldon::test::replace_all;
using keldon::test::shell;
using keldon::test::shell_quote;
using keldon::test::write_file;
using fields = std::vector<std::pair<std::string, std::string>>;

// The tests address fields by the names given here, so a new kind of field needs a row here and,
// for the acceptance test, its fname in the captions list there. Fields sit under
// server/parameters in keldon.conf because the outer form's dpath is server and the inner form is
// named parameters. The second form is bound to server/host@0, which gives vpath the first host's
// documents and aliases to browse.
constexpr const char* kPages = R"(<root><children>
<obj class="wautoform" name="server" fname="Server" dpath="server"><children>
  <obj class="wautoform" name="parameters" fname="Parameters"><children>
    <obj class="wrpath" name="root" fname="Server Root" file="no"/>
    <obj class="wrpath" name="log" fname="Log" file="write" notempty="no"/>
    <obj class="wrpath" name="dir" fname="Folder" directory="yes" file="no" notempty="no"/>
    <obj class="wrpath" name="file" fname="File" directory="no" notempty="no"/>
    <obj class="wrpath" name="any" fname="Any" notempty="no"/>
    <obj class="wrpath" name="nob" fname="No Browser" browse="NO" notempty="no"/>
    <obj class="wvpath" name="v" fname="Virtual" notempty="no"/>
    <obj class="wvpath" name="vu" fname="Virtual or URL" url="yes" notempty="no"/>
    <obj class="wvpath" name="vp" fname="Virtual, no pattern" pattern="no" notempty="no"/>
  </children></obj>
</children></obj>
<obj class="wautoform" name="host" fname="Host" dpath="server/host@0"><children>
  <obj class="wvpath" name="vpath" fname="Virtual Path" notempty="no"/>
</children></obj>
</children></root>)";

// A file name with markup, quotes, an expression and a line feed in it.
const std::string kOddName = "a<b&c\"d'e @help; f\ng";

// Gives each test a small file tree and a console started on it. The tests check both the page and
// keldon.conf, so a test that must show that nothing was saved compares the file with pristine_.
class PathsTest : public ConsoleTest {
protected:
    void SetUp() override {
        ConsoleTest::SetUp();
        root_ = site_.path();
        // Parents come before their children, because mkdir makes one level and fails when the
        // parent is missing: docs before docs/img, and docs/img before docs/img/real.
        for (const char* d :
             {"docs", "docs/Alpha", "docs/beta", "docs/img", "docs/img/real", "pics", "log"}) {
            ASSERT_EQ(::mkdir((root_ + "/" + d).c_str(), 0755), 0) << d;
        }
        for (const char* f : {"docs/file.txt", "docs/Zeta.txt", "pics/p.png"}) {
            ASSERT_TRUE(write_file(root_ + "/" + f, "x"));
        }
        // The odd file differs from the others only by its name. A Linux file name may hold any
        // byte but a slash and a zero byte, so the quotes and the line feed are legal here.
        ASSERT_TRUE(write_file(root_ + "/docs/" + kOddName, "odd"));
        // The alias /img points at pics while the documents folder docs has an img folder of its
        // own. The clash is deliberate: the virtual browser test needs both to see which one is
        // listed and how their contents are merged.
        start_console("<parameters><root>" + root_ + "</root></parameters><host><path>" + root_ +
                          "/docs</path><aliases><alias><virtual>/img</virtual><real>" + root_ +
                          "/pics</real></alias></aliases></host>",
                      console_settings(), kPages);
        // Read after the console has started, so that later comparisons start from the file as the
        // running console left it.
        pristine_ = read_file(conf_path());
    }
    // Gives the escaped form that the browse_ and set_ links carry, in which a slash is $2f and a
    // dot $2e. The result is copied into a std::string before e goes out of scope.
    std::string escaped_name(const std::string& text) {
        keldon::detail::held<keldon_string> e(keldon_console_escape_name(text.c_str()));
        return keldon_string_cstr(e.p);
    }
    // Status and Location of a GET.
    std::string reply_of(const std::string& path) {
        // The redirect is not followed, since curl gets no -L. The format always puts a space
        // after the status, so a reply without a Location reads like "404 " and callers that want
        // only the status take the first three characters.
        return shell("curl -s --max-time 20 -o /dev/null -w '%{http_code} %header{location}' " + auth() +
                     url(path))
            .output;
    }
    std::string browse(const std::string& field, const std::string& folder) {
        return get("/server/parameters/" + field + "/browse_" + escaped_name(folder));
    }
    // The current path a browser page shows.
    static std::string current(const std::string& page) {
        return keldon::test::between(page, "<SPAN CLASS=\"wpath_current_path_content\" DIR=\"LTR\">",
                                     "</SPAN>");
    }
    // The captions of the entries, in the order of the page (other paths after "|").
    static std::vector<std::string> captions(const std::string& page) {
        // Walks the item blocks in page order and cuts the caption out of each. The "|" goes in
        // once, before the first item that lies behind the heading of the other paths, so a list
        // without such items has no mark.
        std::vector<std::string> out;
        size_t other = page.find("<DIV CLASS=\"wpath_other_paths\">");
        size_t at = 0;
        bool marked = false;
        while ((at = page.find("<DIV CLASS=\"wpath_item\">", at)) != std::string::npos) {
            if (!marked && other != std::string::npos && at > other) {
                out.push_back("|");
                marked = true;
            }
            // 16 is the length of the opening span tag searched for, which puts span on the first
            // character of the caption.
            size_t span = page.find("<SPAN DIR=\"LTR\">", at) + 16;
            std::string item = page.substr(span, page.find("</SPAN>", span) - span);
            // Drop the link and italics around the caption.
            size_t gt = item.find("\">");
            // Only the link is taken off; italics inside it stay, and the alias test relies on
            // that. The 2 skips the quote and bracket that end the opening tag, the 4 leaves out
            // the closing tag. With an 18-character item whose opening tag is 12 long, gt is 10,
            // and 18 - 10 - 2 - 4 leaves a caption of 2 characters.
            if (item.rfind("<A ", 0) == 0) {
                item = item.substr(gt + 2, item.size() - gt - 2 - 4);
            }
            out.push_back(item);
            // Moving on to the caption makes the next search start behind this item's opening tag;
            // otherwise the same item would be found again without end.
            at = span;
        }
        return out;
    }
    // The site's folder without a slash at the end. It is also the server root written to
    // keldon.conf, so absolute paths in the tests are built from it.
    std::string root_;
    // The content of keldon.conf at the end of SetUp, used both to prove that nothing was saved
    // and to put the file back between rows.
    std::string pristine_;
};

TEST_F(PathsTest, EachKindOfPathFieldAcceptsWhatItNames) {
    // The content matters: the write test has to open this log for writing, and the check after
    // the loop shows whether the earlier lines survived.
    ASSERT_TRUE(write_file(root_ + "/log/old.log", "earlier lines\n"));
    // Two links whose targets do not exist. The first target lies in a folder that is missing, so
    // it could not be created anyway. The second lies in log/, where an open that follows links
    // and creates files would succeed, so only this one can show a file made through a link.
    ASSERT_EQ(::symlink((root_ + "/nowhere/target.log").c_str(), (root_ + "/log/dangling.log").c_str()), 0);
    ASSERT_EQ(::symlink((root_ + "/log/planted-target").c_str(), (root_ + "/log/planted.log").c_str()), 0);
    struct Row {
        const char* field;
        std::string text;
        const char* message;  // null: accepted
    };
    const Row rows[] = {
        {"log", root_ + "/log/new.log", nullptr},
        {"log", root_ + "/log/old.log", nullptr},
        {"log", root_ + "/log", "Can't open/create file"},
        {"log", root_ + "/nowhere/new.log", "Can't open/create file"},
        {"log", root_ + "/log/dangling.log", "Can't open/create file"},
        {"log", root_ + "/log/planted.log", "Can't open/create file"},
        {"log", "log/relative.log", nullptr},
        {"dir", root_ + "/docs", nullptr},
        {"dir", root_ + "/docs/file.txt", "Must be a directory"},
        {"dir", root_ + "/none", "Directory not found"},
        {"file", root_ + "/docs/file.txt", nullptr},
        {"file", root_ + "/docs", "Must be a file"},
        {"file", root_ + "/none", "File not found"},
        {"any", root_ + "/none", "File/Directory not found"},
        {"any", "", nullptr},
        {"root", "", "Empty Parameter"},
        {"v", "images/a.gif", "Must begin with a slash /"},
        {"v", "*.gif", nullptr},
        {"v", "/a[b", "A [..] construct has no end bracket"},
        {"vp", "*.gif", "Must begin with a slash /"},
        {"vu", "https://example.com/x", nullptr},
        {"vu", "pages/x", "Bad URL or virtual path"},
        {"vu", "/pages/x", nullptr},
    };
    // The fname captions under which the page reports errors. The messages found for them are
    // joined below, so a complaint about some other field in this list also spoils the comparison
    // and does not go unnoticed.
    const char* captions[] = {"Log",         "Folder",  "File",           "Any",
                              "Server Root", "Virtual", "Virtual or URL", "Virtual, no pattern"};
    // Relative paths are looked up from the current folder, the root folder.
    char here[4096];
    // The current folder belongs to the whole process, so it is kept here and restored after the
    // loop. The loop uses EXPECT checks, which carry on after a failure, so the restoring line is
    // still reached when a row fails.
    ASSERT_NE(::getcwd(here, sizeof here), nullptr);
    ASSERT_EQ(::chdir(root_.c_str()), 0);
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.field) + " [" + r.text + "]");
        // An accepted row writes its value to keldon.conf. Without the reset the next refused row
        // would be compared with a file that an earlier row had changed.
        reset_conf(pristine_);
        // Taken after the reset and before the submit, so a difference can only come from this
        // row. It compares names, not contents; the content of the existing log is checked once
        // after the loop.
        std::string listing = shell("ls -AR " + shell_quote(root_)).output;
        std::string page = submit(
            "/server/parameters",
            {{"/server/parameters/" + std::string(r.field), r.text}, {ok_of("/server/parameters"), "OK"}});
        std::string message;
        for (const char* c : captions) {
            message += banner_message(page, c);
        }
        if (r.message != nullptr) {
            // The page escapes the apostrophe, so "Can't" in the table has to be turned into its
            // numeric character reference before the two texts can match.
            EXPECT_EQ(message, replace_all(r.message, "'", "&#39;"));
            EXPECT_EQ(read_file(conf_path()), pristine_);
        } else {
            EXPECT_EQ(message, "");
            // Looking up a missing key gives an empty string too, so the row with the empty value
            // holds whether the element is written empty or left out.
            EXPECT_EQ(flatten_conf(conf_path())["root/server/parameters/" + std::string(r.field)], r.text);
        }
        // The write test leaves no file behind and changes none.
        EXPECT_EQ(shell("ls -AR " + shell_quote(root_)).output, listing);
    }
    ASSERT_EQ(::chdir(here), 0);
    EXPECT_EQ(read_file(root_ + "/log/old.log"), "earlier lines\n") << "an existing file is not truncated";
    // access is asked about the target's own path and not about the link, so a failure means that
    // no such file exists.
    EXPECT_NE(::access((root_ + "/log/planted-target").c_str(), F_OK), 0) << "no file made through a link";
}

TEST_F(PathsTest, TheBrowseButtonOpensTheFolderOfTheValue) {
    std::string page = get("/server/parameters");
    EXPECT_NE(
        page.find("<INPUT CLASS=\"wbutton\" TYPE=\"SUBMIT\" NAME=\"/server/parameters/log/log.b_browse\" "
                  "VALUE=\"Browse...\""),
        std::string::npos)
        << page;
    // The button and the browser go together: browse="NO" has to remove the button and also close
    // the address a user could type by hand.
    EXPECT_EQ(page.find("nob.b_browse"), std::string::npos) << "browse=\"NO\": no button";
    EXPECT_EQ(reply_of("/server/parameters/nob/browse_$2f").substr(0, 3), "404") << "and no browser";
    struct Case {
        const char* name;
        std::string value;
        std::string folder;
    };
    // The posted values go through the log field. The file need not exist, as log/access.log
    // shows: only its folder is opened. A value ending in a slash is cut one level up, so docs/
    // opens the folder that contains docs.
    const Case cases[] = {
        {"a relative file under the server root", "log/access.log", root_ + "/log"},
        {"an absolute file", root_ + "/docs/file.txt", root_ + "/docs"},
        {"a folder opens on its parent", root_ + "/docs/", root_},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(post("/server/parameters", {{"/server/parameters/log", c.value},
                                              {"/server/parameters/log/log.b_browse", "Browse..."}}),
                  "302 /server/parameters/log/browse_" + escaped_name(c.folder));
    }
    // Pressing Browse posts the form as well, so this makes sure that the values typed along with
    // it were not saved.
    EXPECT_EQ(read_file(conf_path()), pristine_);
}

TEST_F(PathsTest, TheBrowserListsFoldersThenFilesThenTheOtherPaths) {
    std::string any = browse("any", root_ + "/docs");
    EXPECT_EQ(current(any), root_ + "/docs");
    const std::string odd = "a&lt;b&amp;c&quot;d&#39;e @help; f\ng";
    // Within folders and within files the order ignores case. By byte value Zeta.txt would come
    // first among the files, because a capital Z sorts before a small a; here it comes last.
    EXPECT_EQ(captions(any), (std::vector<std::string>{"Parent Path", "Alpha", "beta", "img", odd, "file.txt",
                                                       "Zeta.txt", "|", "/"}))
        << any;
    // Links carry the escaped path, HTML-escaped once; the name's expression stays literal.
    std::string odd_link = replace_all(escaped_name(root_ + "/docs/" + kOddName), "&", "&amp;");
    // The ampersand was replaced on the line before, and the order matters: replacing "<" first
    // would bring in new ampersands, which would then be escaped a second time.
    odd_link = replace_all(odd_link, "<", "&lt;");
    EXPECT_NE(any.find("<A href=\"set_" + odd_link + "\">" + odd + "</A>"), std::string::npos) << any;
    EXPECT_NE(
        any.find("<IMG BORDER=0 SRC=\"/2.16.20.1/rsrc/pfolder.gif\"> <SPAN DIR=\"LTR\"><A href=\"browse_" +
                 escaped_name(root_) + "\">Parent Path</A></SPAN> <A href=\"set_" + escaped_name(root_) +
                 "\">[Select]</A></DIV>"),
        std::string::npos);
    EXPECT_NE(any.find("<IMG BORDER=0 SRC=\"/2.16.20.1/rsrc/drive.gif\"> <SPAN DIR=\"LTR\"><A "
                       "href=\"browse_$2f\">/</A>"),
              std::string::npos);
    // Folders only: files shown without links; files only: folders without a select link.
    std::string dir = browse("dir", root_ + "/docs");
    EXPECT_NE(dir.find("<SPAN DIR=\"LTR\">file.txt</SPAN></DIV>"), std::string::npos) << dir;
    EXPECT_NE(dir.find("\">Alpha</A></SPAN> <A href=\"set_"), std::string::npos);
    std::string file = browse("file", root_ + "/docs");
    // The item ends right after the caption's span, which leaves no place for the select link that
    // the folder browser above puts there.
    EXPECT_NE(file.find("\">Alpha</A></SPAN></DIV>"), std::string::npos);
    EXPECT_NE(file.find("<A href=\"set_" + escaped_name(root_ + "/docs/file.txt") + "\">file.txt</A>"),
              std::string::npos);
}

TEST_F(PathsTest, BrowserArgumentsThatNameNoFolder) {
    struct Case {
        const char* name;
        std::string argument;  // escaped already
        std::string shown;
    };
    // One round is "../" in escaped form. Forty rounds are more levels than the test folder lies
    // deep, so the path runs past the top of the file system and the browser has to stop there.
    std::string climb;
    for (int i = 0; i < 40; ++i) {
        climb += "$2e$2e$2f";
    }
    const Case cases[] = {
        {"a missing folder: the server root", escaped_name(root_ + "/nosuch/deeper"), root_},
        {"a file: its folder", escaped_name(root_ + "/docs/file.txt"), root_ + "/docs"},
        {"climbing stops at the top", climb + "$2e$2e", "/"},
        {"climbing under a folder stops at the top", escaped_name(root_) + "$2f" + climb, "/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string page = get("/server/parameters/any/browse_" + c.argument);
        EXPECT_EQ(current(page), c.shown) << page.substr(0, 300);
    }
    // The climb again, this time to look at the entries: the top folder has nothing above it, so
    // the parent entry has to be missing.
    std::vector<std::string> top = captions(get("/server/parameters/any/browse_" + climb));
    EXPECT_TRUE(std::find(top.begin(), top.end(), "Parent Path") == top.end()) << "no parent above the top";
}

TEST_F(PathsTest, ASetLinkFillsTheFieldUntilOkOrCancel) {
    std::string chosen = root_ + "/pics/p.png";
    EXPECT_EQ(reply_of("/server/parameters/file/set_" + escaped_name(chosen)), "302 /server/parameters");
    EXPECT_NE(get("/server/parameters")
                  .find("NAME=\"/server/parameters/file\" SIZE=\"40\" VALUE=\"" + chosen + "\">"),
              std::string::npos);
    EXPECT_EQ(read_file(conf_path()), pristine_) << "a link changes no setting";
    // A set_ argument whose escape gives a zero byte (or is broken) changes nothing.
    for (const char* bad : {"set_$00", "set_$zz", "set_"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(reply_of(std::string("/server/parameters/file/") + bad), "302 /server/parameters");
        EXPECT_NE(get("/server/parameters").find("VALUE=\"" + chosen + "\">"), std::string::npos);
    }
    // Cancel forgets it; after a new choice, OK writes it.
    post("/server/parameters", {{"/server/parameters/bcancel", "Cancel"}});
    EXPECT_EQ(get("/server/parameters").find(chosen), std::string::npos);
    reply_of("/server/parameters/file/set_" + escaped_name(chosen));
    // Only the OK button is listed here, not the file field, so the value that reaches keldon.conf
    // is the one the link put into the field.
    EXPECT_EQ(post("/server/parameters", {{ok_of("/server/parameters"), "OK"}}), "302 /server");
    EXPECT_EQ(flatten_conf(conf_path())["root/server/parameters/file"], chosen);
}

TEST_F(PathsTest, TheVirtualBrowserListsTheHostsAliasesAndDocuments) {
    // An empty argument opens the top of the host. The current path is then empty too, and no
    // parent entry is listed.
    std::string top = get("/host/vpath/browse_");
    EXPECT_EQ(current(top), "");
    // The alias img wins over the documents' own img folder, and comes in italics.
    EXPECT_EQ(captions(top), (std::vector<std::string>{"Alpha", "beta", "<I>img</I>",
                                                       "a&lt;b&amp;c&quot;d&#39;e "
                                                       "@help; f\ng",
                                                       "file.txt", "Zeta.txt", "|", "/ (Host Root)"}))
        << top;
    EXPECT_NE(top.find("<A href=\"browse_$2fimg\"><I>img</I></A>"), std::string::npos);
    // Under the alias: the alias's folder and the documents' img folder, all below /img.
    std::string img = get("/host/vpath/browse_$2fimg");
    EXPECT_EQ(current(img), "/img");
    // The folder real comes from docs/img and p.png from pics, so one page shows entries of both
    // places under /img.
    EXPECT_EQ(captions(img), (std::vector<std::string>{"Parent Path", "real", "p.png", "|", "/ (Host Root)"}))
        << img;
    EXPECT_NE(img.find("<A href=\"set_$2fimg$2fp$2epng\">p.png</A>"), std::string::npos);
    EXPECT_NE(img.find("<A href=\"browse_$2f\">Parent Path</A>"), std::string::npos);
}

TEST_F(PathsTest, AFolderThatCannotBeReadListsOnlyTheParentAndTheOtherPaths) {
    // Made by the real root and owned by an account the namespace does not map: root of the
    // namespace has no right to read it.
    static keldon::test::temp_dir* outside = nullptr;
    // The folder is made only outside the namespace. Inside, this variable is set, the block is
    // skipped, and the path arrives through the environment variable set at the end of the block.
    if (std::getenv("KELDON_TEST_MODULES_NS") == nullptr) {
        if (!keldon::test::real_root()) {
            GTEST_SKIP() << "needs the real root to give a folder away";
        }
        outside = new keldon::test::temp_dir;
        std::string closed = outside->file("closed");
        // Mode 0700 lets only the owner in, and the chown below gives the folder to account 65534.
        // The file is put in first, so there is a name that would show up if the folder were
        // listed after all.
        ASSERT_EQ(::mkdir(closed.c_str(), 0700), 0);
        ASSERT_TRUE(write_file(closed + "/secret.txt", "x"));
        ASSERT_EQ(::chown(closed.c_str(), 65534, 65534), 0);
        ::chmod(outside->path().c_str(), 0755);
        ::setenv("KELDON_TEST_CLOSED_FOLDER", closed.c_str(), 1);
    }
    // Has to come after the environment variable is set, since the run inside the namespace reads
    // the folder's path from it.
    bool inside = keldon::test::run_in_own_netns();
    if (!inside) {
        ::unsetenv("KELDON_TEST_CLOSED_FOLDER");
        // The folder must outlive the run inside the namespace, so it is removed here and not at
        // the end of the block that made it. Where nothing was made the pointer is null, and
        // deleting null does nothing.
        delete outside;
        outside = nullptr;
        return;
    }
    std::string closed = std::getenv("KELDON_TEST_CLOSED_FOLDER");
    std::string page = browse("any", closed);
    // The unreadable folder is still shown as the current path; the browser does not fall back to
    // another folder as it does for a missing one.
    EXPECT_EQ(current(page), closed);
    EXPECT_EQ(captions(page), (std::vector<std::string>{"Parent Path", "|", "/"})) << page;
    EXPECT_EQ(page.find("secret"), std::string::npos);
}

}  // namespace
