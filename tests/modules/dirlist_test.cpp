// Directory listings through a real engine server in this process: the settings, the
// entries a folder gives and their order, the answers to other methods, the built-in page
// and the template page (both run through the include engine), and the form a listing
// script receives, with a test route standing in for the script.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "http/body.h"
#include "http/hooks.h"
#include "http/host.h"
#include "http/request.h"
#include "http/response.h"
#include "modules/dirlist.h"
#include "modules/ssi.h"
#include "runtime/array.h"
#include "runtime/string.h"
#include "server/helpers.h"
#include "tests/modules/support/module_server.h"

namespace {

using keldon::test::free_port;
using keldon::test::ModuleTest;
using keldon::test::shell;
using keldon::test::shell_quote;
using keldon::test::temp_dir;
using keldon::test::write_file;

// 2020-01-02 03:04:05 UTC: every entry of the fixture carries it.
constexpr time_t kStamp = 1577934245;
// One name with the characters that HTML and addresses treat specially. The same file is expected
// in three forms: raw in the script's form, escaped on the built-in page, and percent-encoded in
// links.
const std::string kOdd = "<b>&\"x'.txt";

// Templates keep their line breaks in CDATA (text elements have their white space folded).
std::string cdata(const std::string& text) {
    // The text must not contain "]]>", which would end the section early. The "-->" that closes an
    // include directive does no harm here.
    return "<![CDATA[" + text + "]]>";
}

// Turns %3C into "<" and leaves everything else alone, a plus sign included. A percent sign with
// fewer than two characters after it is copied as it is; two characters that are not hex digits
// would make stoi throw.
std::string percent_decode(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            // Together with the loop's own step this moves past all three characters of the code.
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Splits a form into names and values but leaves the values encoded, so an encoded "&" or "="
// inside a value cannot split it. Callers decode afterwards. A repeated name keeps its last value,
// a part without "=" gets an empty one, and an empty body gives a single entry with an empty name.
std::map<std::string, std::string> form_fields(const std::string& body) {
    std::map<std::string, std::string> out;
    size_t pos = 0;
    while (pos <= body.size()) {
        size_t amp = body.find('&', pos);
        std::string pair = body.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
        size_t eq = pair.find('=');
        out[pair.substr(0, eq)] = eq == std::string::npos ? "" : pair.substr(eq + 1);
        if (amp == std::string::npos) {
            break;
        }
        pos = amp + 1;
    }
    return out;
}

// Empty pieces are kept, and an empty text gives one empty piece. The form test depends on this: a
// folder's line ends with a tab and an empty type, which must still count as a fifth field.
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> out;
    size_t pos = 0;
    for (;;) {
        size_t at = text.find(separator, pos);
        out.push_back(text.substr(pos, at == std::string::npos ? std::string::npos : at - pos));
        if (at == std::string::npos) {
            return out;
        }
        pos = at + 1;
    }
}

// What the stand-in listing script saw of the last request it got.
struct script_view {
    // Counts up over the requests of a test, while the other members are overwritten by each
    // request.
    int calls = 0;
    std::string method, uri, content_type, content_length, cookie, body;
    bool has_parent = false;
};
// A hook is a plain function and cannot capture the fixture, so the route leaves its findings
// here. SetUp resets it, and tests read it once the answer has arrived.
script_view g_script;

// The stand-in script at /list.cgi: answers 202 with the form's length.
int script_route(void* first, void*) noexcept {
    auto* r = static_cast<keldon_request*>(first);
    std::string path = keldon_string_cstr(r->decoded_path);
    // Only a POST is taken. A GET for the same path goes on to the other handlers, so a nonzero
    // call count also proves that the listing was posted.
    if (path != "/list.cgi" || r->method != KELDON_METHOD_POST) {
        return KELDON_HOOK_CONTINUE;
    }
    g_script.calls++;
    g_script.method = keldon_string_cstr(r->method_name);
    g_script.uri = keldon_string_cstr(r->uri);
    g_script.has_parent = r->parent != nullptr;
    auto header = [&](const char* name) {
        keldon_string* v = keldon_request_header(r, name);
        std::string text = v != nullptr ? keldon_string_cstr(v) : "<none>";
        if (v != nullptr) {
            keldon_object_release(v);
        }
        return text;
    };
    g_script.content_type = header("Content-Type");
    g_script.content_length = header("Content-Length");
    g_script.cookie = header("Cookie");
    // The body is built up by appending, so what an earlier request of the same test left must go
    // first.
    g_script.body.clear();
    char piece[4096];
    // A form can be longer than one piece, so reading goes on until there is no more data. A
    // negative result, meaning an error, ends the loop as well.
    for (int64_t n; (n = keldon_request_read(r, piece, sizeof piece)) > 0;) {
        g_script.body.append(piece, static_cast<size_t>(n));
    }
    std::string answer = "listed " + std::to_string(g_script.body.size());
    // The status 202 and the type below differ from those of a built-in listing, so a client that
    // sees them got its answer from this route.
    keldon_request_set_status(r, 202);
    keldon_response_set_content_type(r, "text/x-listing");
    keldon_response_set_content_length(r, answer.size());
    keldon_response_write(r, answer.data(), answer.size());
    return KELDON_HOOK_HANDLED;
}

struct response {
    std::string status;  // "200"
    std::string raw;
    std::string body;
    std::string header(const std::string& name) const { return ModuleTest::header_of(raw, name); }
};

// Fixture with a document folder of known names, sizes and times. Tests reach the module in two
// ways: through fetch after start(), which runs the whole server, or through enumerate and the
// handler itself, which need a configured host but no running server.
class DirlistTest : public ModuleTest {
protected:
    void SetUp() override {
        ModuleTest::SetUp();
        g_script = script_view{};
        ASSERT_EQ(keldon_dirlist_install(&keldon_module_keys), 1);
        // The include module is installed too, because the built-in page and the template page are
        // both run through it.
        ASSERT_EQ(keldon_ssi_install(&keldon_module_keys), 1);
        for (const char* folder : {"sub/alpha", "sub/Zeta", "sub/.git", "withindex", "private"}) {
            ASSERT_EQ(shell("mkdir -p " + shell_quote(site_.file(folder))).status, 0);
        }
        // The sizes and endings feed later checks: 2048 bytes and 3 MB for the two size units,
        // very short files for rounding, and an ending with no known type for the host's default.
        ASSERT_TRUE(write_file(site_.file("sub/b.txt"), std::string(2048, 'b')));
        ASSERT_TRUE(write_file(site_.file("sub/A.txt"), std::string(3 * 1024 * 1024, 'a')));
        ASSERT_TRUE(write_file(site_.file("sub/.hidden.txt"), "h"));
        ASSERT_TRUE(write_file(site_.file("sub/my file.txt"), "spaced"));
        ASSERT_TRUE(write_file(site_.file("sub/" + kOdd), "odd"));
        ASSERT_TRUE(write_file(site_.file("sub/pic.png"), "PNG!"));
        ASSERT_TRUE(write_file(site_.file("sub/data.unknownext"), "?"));
        ASSERT_TRUE(write_file(site_.file("top.txt"), "top"));
        ASSERT_TRUE(write_file(site_.file("withindex/index.html"), "<p>the index</p>"));
        ASSERT_TRUE(write_file(site_.file("private/secret.txt"), "s"));
        ASSERT_TRUE(write_file(site_.file("list.cgi"), "#!/bin/sh\n"));
        // The times are set last, since adding a file or folder changes the time of its parent.
        // The command covers the top folder as well, which is what the parent entry of /sub/
        // refers to.
        ASSERT_EQ(shell("find " + shell_quote(site_.path()) + " -exec touch -h -d @" +
                        std::to_string(kStamp) + " {} +")
                      .status,
                  0);
    }

    // A host on its own port rooted in the fixture folder, with include and listing settings
    // (the section is the dirlist element) and the stand-in script. Null when configure fails.
    keldon_host* listing_host(const std::string& section, uint16_t* port, int expect = 1) {
        *port = free_port();
        keldon_host* h = add_host(*port, nullptr, nullptr, site_.path());
        if (h == nullptr) {
            return nullptr;
        }
        // Without these include settings a listing would answer 500, which
        // HostWithoutIncludeSettingsAnswers500 checks by building its host without this helper.
        EXPECT_EQ(keldon_ssi_conf_create(h), 1);
        EXPECT_EQ(keldon_dirlist_conf_create(h), 1);
        EXPECT_TRUE(keldon_host_add_index_file(h, "index.html"));
        // The route is put at the front of the handler phase, so that it answers /list.cgi before
        // the static-file handler can.
        EXPECT_TRUE(keldon_host_add_hook(h, KELDON_HPHASE_HANDLER, KELDON_HOOK_FIRST, script_route));
        // A result other than the expected one is reported with the section's text. The host is
        // handed out only when the section was accepted, so a case that expects failure gets null.
        int result = configure(section, "dirlist", keldon_dirlist_configure, h);
        EXPECT_EQ(result, expect) << section;
        return result == 1 ? h : nullptr;
    }

    // One HTTP/1.0 exchange (no chunks: the body runs to the close).
    response fetch(uint16_t port, const std::string& method, const std::string& target,
                   const std::string& extra = "") {
        // The extra text is pasted in before the closing blank line, so each header in it has to
        // bring its own line end.
        std::string raw =
            exchange(port, method + " " + target + " HTTP/1.0\r\nHost: localhost\r\n" + extra + "\r\n");
        response r;
        size_t sp = raw.find(' ');
        // Takes the three characters after the first space: "HTTP/1.1 200 OK" gives "200". An
        // answer without a space is kept whole, so that a failed comparison shows what came back.
        r.status = sp == std::string::npos ? raw : raw.substr(sp + 1, 3);
        size_t end = raw.find("\r\n\r\n");
        r.raw = raw;
        r.body = end == std::string::npos ? "" : raw.substr(end + 4);
        return r;
    }

    // The entries of a folder as enumerate gives them: name, "/" for a folder.
    std::vector<std::string> enumerate(keldon_host* h, const std::string& path, const std::string& folder,
                                       int* err = nullptr) {
        // The request is made for the host directly, without a connection. The address path and
        // the folder on disk are given separately, because the scope is checked against the first
        // and the names are read from the second.
        keldon_request* r =
            keldon_request_new_internal(pool_, 0, "GET", path.c_str(), nullptr, 0, h, nullptr);
        EXPECT_NE(r, nullptr);
        std::vector<std::string> out;
        if (r == nullptr) {
            return out;
        }
        keldon_request_set_file_path(r, folder.c_str());  // fails for a missing path, which stays set
        keldon_vector* v = keldon_dirlist_enumerate(r, keldon_dirlist_get_conf(h));
        // The error is read right after the listing, before later calls can replace it.
        if (err != nullptr) {
            *err = keldon_error_get();
        }
        // A failed listing gives null, which skips the loop and returns an empty list; callers
        // that care look at the error to tell it from a folder without entries.
        for (uint32_t i = 0; v != nullptr && i < keldon_vector_count(v); ++i) {
            auto* e = static_cast<keldon_dirlist_entry*>(keldon_vector_get(v, i));
            bool folder_entry = (e->info.flags & KELDON_FILEINFO_DIRECTORY) != 0;
            out.push_back(std::string(keldon_string_cstr(e->name)) + (folder_entry ? "/" : ""));
            // A type must be missing for folders and present for files, and this checks both
            // directions at once.
            EXPECT_EQ(e->mime_type == nullptr, folder_entry) << out.back();
        }
        if (v != nullptr) {
            // The entries belong to the vector, so it is released only after the names have been
            // copied out, and the request goes last.
            keldon_object_release(v);
        }
        keldon_object_release(r);
        return out;
    }

    static std::string scope_all() { return "<scope><allow><path>/</path></allow></scope>"; }

    // gtest makes a new fixture object for each test, so folders that one test adds here do not
    // show up in the listings of another.
    temp_dir site_;
};

TEST_F(DirlistTest, SettingsDecideWhetherTheModuleListsAndReportBadValues) {
    struct Case {
        const char* name;
        std::string section;
        int result;
        int32_t type;
        bool hook;
        const char* error;  // expected in the error list, or null
    };
    // The rows separate three outcomes. Type 0 stops the reading, so the bad order after it goes
    // unnoticed. A type that is no number is reported but leaves the host usable and the listing
    // off. A bad order in an active section is reported and makes configuring fail.
    const Case cases[] = {
        {"no type", "<dirlist>" + scope_all() + "</dirlist>", 1, 0, false, nullptr},
        {"type 0 reads nothing else", "<dirlist><type>0</type><scope><order>bad</order></scope></dirlist>", 1,
         0, false, nullptr},
        {"bad type leaves it off", "<dirlist><type>two</type>" + scope_all() + "</dirlist>", 1, 0, false,
         "Bad integer"},
        {"bad order fails", "<dirlist><type>1</type><scope><order>xx</order></scope></dirlist>", 0, 0, false,
         "Bad value"},
        {"built-in", "<dirlist><type>1</type>" + scope_all() + "</dirlist>", 1, 1, true, nullptr},
        {"other values", "<dirlist><type>7</type>" + scope_all() + "</dirlist>", 1, 7, true, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The error list keeps growing over the cases, so only the messages added after this count
        // belong to the current one.
        uint32_t before = keldon_errlist_count();
        uint16_t port = 0;
        keldon_host* h = listing_host(c.section, &port, c.result);
        std::vector<std::string> errors;
        for (uint32_t i = before; i < keldon_errlist_count(); ++i) {
            errors.emplace_back(keldon_string_cstr(keldon_errlist_get(i)->message));
        }
        if (c.error != nullptr) {
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_EQ(errors[0], c.error);
        } else {
            // The message reads errors[0] only when the check fails, and then the list has at
            // least one element.
            EXPECT_TRUE(errors.empty()) << errors[0];
        }
        // The case with the bad order ends here, since it has no host to look at.
        if (h == nullptr) {
            continue;
        }
        keldon_dirlist_conf* conf = keldon_dirlist_get_conf(h);
        ASSERT_NE(conf, nullptr);
        EXPECT_EQ(conf->type, c.type);
        EXPECT_EQ(conf->enabled, c.type != 0);
        // Both sides are compared as truth values: the handler must be registered for an active
        // type and must be absent for type 0.
        EXPECT_EQ(keldon_hooks_rank_of(h->hooks[KELDON_HPHASE_HANDLER], keldon_dirlist_handler) >= 0, c.hook);
    }
}

TEST_F(DirlistTest, SectionValuesAreKept) {
    uint16_t port = 0;
    keldon_host* h = listing_host(
        "<dirlist><type>2</type><scope><allow><path>/sub/</path></allow><deny><path>/sub/x</path></deny>"
        "<order>da</order></scope><hidden><file>*.bak</file><file></file><file>.*</file></hidden>"
        "<mimetype>text/plain</mimetype><header>H</header><line>L</line><footer>F</footer>"
        "<script>/s.cgi</script></dirlist>",
        &port);
    ASSERT_NE(h, nullptr);
    keldon_dirlist_conf* conf = keldon_dirlist_get_conf(h);
    // The order "da" is stored as 0.
    EXPECT_EQ(conf->order, 0);
    ASSERT_EQ(conf->allow->count, 1u);
    EXPECT_STREQ(keldon_string_cstr(static_cast<keldon_string*>(conf->allow->items[0])), "/sub")
        << "virtual paths lose their trailing slash";
    EXPECT_EQ(conf->deny->count, 1u);
    // Three patterns are given and two are kept, so an empty element cannot turn into a pattern of
    // its own.
    EXPECT_EQ(conf->hidden->count, 2u) << "the empty pattern is skipped";
    EXPECT_STREQ(keldon_string_cstr(conf->mime_type), "text/plain");
    EXPECT_STREQ(keldon_string_cstr(conf->header), "H");
    EXPECT_STREQ(keldon_string_cstr(conf->line), "L");
    EXPECT_STREQ(keldon_string_cstr(conf->footer), "F");
    EXPECT_STREQ(keldon_string_cstr(conf->script), "/s.cgi");
}

TEST_F(DirlistTest, EntriesAreFilteredAndSorted) {
    struct Case {
        const char* name;
        std::string section;
        std::string path;
        std::string folder;
        std::vector<std::string> entries;
    };
    // Two groupings work together: folders come before files, and within each group names are
    // compared without case. So alpha comes before Zeta, although plain byte order would put the
    // capital first. Dot names lead their group because the dot sorts before the odd name's "<"
    // and before letters.
    const Case cases[] = {
        {"folders, dot names and .. first, then by name without case",
         "<dirlist><type>1</type>" + scope_all() + "</dirlist>",
         "/sub/",
         "sub",
         {"../", ".git/", "alpha/", "Zeta/", ".hidden.txt", kOdd, "A.txt", "b.txt", "data.unknownext",
          "my file.txt", "pic.png"}},
        {"a hidden .* never hides ..",
         "<dirlist><type>1</type>" + scope_all() +
             "<hidden><file>.*</file><file>*.PNG</file></hidden></dirlist>",
         "/sub/",
         "sub",
         {"../", "alpha/", "Zeta/", kOdd, "A.txt", "b.txt", "data.unknownext", "my file.txt"}},
        {"the root has no ..",
         "<dirlist><type>1</type>" + scope_all() + "</dirlist>",
         "/",
         "",
         {"private/", "sub/", "withindex/", "list.cgi", "top.txt"}},
        {"entries outside the scope are left out",
         "<dirlist><type>1</type><scope><allow><path>/</path></allow><deny><path>/private</path>"
         "<path>/sub/*.txt</path></deny></scope></dirlist>",
         "/sub/",
         "sub",
         {"../", ".git/", "alpha/", "Zeta/", "data.unknownext", "pic.png"}},
        {"a path without its slash names the same entries",
         "<dirlist><type>1</type><scope><allow><path>/</path></allow><deny><path>/sub/alpha</path></deny>"
         "</scope></dirlist>",
         "/sub",
         "sub",
         {"../", ".git/", "Zeta/", ".hidden.txt", kOdd, "A.txt", "b.txt", "data.unknownext", "my file.txt",
          "pic.png"}},
    };
    // The last row gives the path as /sub. Its denied /sub/alpha can match only if a slash is put
    // between the path and the entry's name, so a missing alpha shows that the joining works.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint16_t port = 0;
        keldon_host* h = listing_host(c.section, &port);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(enumerate(h, c.path, site_.file(c.folder)), c.entries);
    }
}

TEST_F(DirlistTest, EnumerationFailuresAndTypes) {
    uint16_t port = 0;
    keldon_host* h = listing_host("<dirlist><type>1</type>" + scope_all() + "</dirlist>", &port);
    ASSERT_NE(h, nullptr);
    int err = 0;
    // The missing folder and the plain file both give an empty list, and only the error code tells
    // them apart.
    EXPECT_TRUE(enumerate(h, "/gone/", site_.file("gone"), &err).empty());
    EXPECT_EQ(err, ENOENT);
    EXPECT_TRUE(enumerate(h, "/top.txt/", site_.file("top.txt"), &err).empty());
    EXPECT_EQ(err, ENOTDIR);
    // Without a request the call gives null and EINVAL, even though the settings passed are valid.
    EXPECT_EQ(keldon_dirlist_enumerate(nullptr, keldon_dirlist_get_conf(h)), nullptr);
    EXPECT_EQ(keldon_error_get(), EINVAL);

    // The request is built by hand this time because the enumerate helper returns names only,
    // while this part looks at types, sizes and times.
    keldon_request* r = keldon_request_new_internal(pool_, 0, "GET", "/sub/", nullptr, 0, h, nullptr);
    ASSERT_NE(r, nullptr);
    ASSERT_TRUE(keldon_request_set_file_path(r, site_.file("sub").c_str()));
    keldon_vector* v = keldon_dirlist_enumerate(r, keldon_dirlist_get_conf(h));
    ASSERT_NE(v, nullptr);
    std::map<std::string, std::string> types;
    std::map<std::string, uint64_t> sizes;
    for (uint32_t i = 0; i < keldon_vector_count(v); ++i) {
        auto* e = static_cast<keldon_dirlist_entry*>(keldon_vector_get(v, i));
        // A folder's type is null, and a string cannot be made from a null pointer, so a marker
        // takes its place. The names in the entries have no slash of their own, which is why the
        // key below is "alpha".
        types[keldon_string_cstr(e->name)] = e->mime_type != nullptr ? e->mime_type : "<folder>";
        sizes[keldon_string_cstr(e->name)] = e->info.size;
        // The loop includes the parent entry, so its time is checked too.
        EXPECT_EQ(e->info.mtime, static_cast<uint64_t>(kStamp)) << keldon_string_cstr(e->name);
    }
    EXPECT_EQ(types["pic.png"], "image/png");
    EXPECT_EQ(types["b.txt"], "text/plain");
    EXPECT_EQ(types["data.unknownext"], "application/octet-stream") << "the host's default type";
    EXPECT_EQ(types["alpha"], "<folder>");
    EXPECT_EQ(sizes["A.txt"], 3u * 1024 * 1024);
    keldon_object_release(v);
    keldon_object_release(r);
}

TEST_F(DirlistTest, HugeFolderIsListedUpToTheLimit) {
    // Five files more than the limit are made. Names are padded to five digits so that they share
    // one form, and xargs spreads them over as many touch calls as the command line allows.
    ASSERT_EQ(
        shell("mkdir " + shell_quote(site_.file("huge")) + " && cd " + shell_quote(site_.file("huge")) +
              " && seq -f 'f%05g' 1 " + std::to_string(KELDON_DIRLIST_MAX_ENTRIES + 5) + " | xargs touch")
            .status,
        0);
    uint16_t port = 0;
    keldon_host* h = listing_host("<dirlist><type>1</type>" + scope_all() + "</dirlist>", &port);
    ASSERT_NE(h, nullptr);
    std::vector<std::string> entries = enumerate(h, "/huge/", site_.file("huge"));
    // The parent entry uses up one place of the limit, so the list holds one file fewer than the
    // limit. It must still be there, and first, after the cut.
    ASSERT_EQ(entries.size(), KELDON_DIRLIST_MAX_ENTRIES);
    EXPECT_EQ(entries[0], "../");
}

TEST_F(DirlistTest, FoldersOutsideTheListingAreLeftToTheEngine) {
    uint16_t plain = 0, scoped = 0, none = 0;
    ASSERT_NE(listing_host("<dirlist><type>1</type>" + scope_all() + "</dirlist>", &plain), nullptr);
    // The three hosts differ only in scope: the whole site, one folder, and none at all. That way
    // a different answer can only come from the scope.
    ASSERT_NE(listing_host("<dirlist><type>1</type><scope><allow><path>/sub</path></allow></scope></dirlist>",
                           &scoped),
              nullptr);
    ASSERT_NE(listing_host("<dirlist><type>1</type></dirlist>", &none), nullptr);
    start();
    struct Case {
        const char* name;
        uint16_t* port;
        const char* path;
        const char* status;
        const char* body_part;
    };
    const Case cases[] = {
        {"listed", &plain, "/sub/", "200", "Index of /sub/"},
        {"index file wins", &plain, "/withindex/", "200", "the index"},
        {"folder without slash is redirected first", &plain, "/sub", "301", ""},
        {"a file is not a listing", &plain, "/top.txt", "200", "top"},
        {"inside the scope", &scoped, "/sub/", "200", "Index of /sub/"},
        {"outside the scope: refused", &scoped, "/private/", "403", ""},
        {"no scope lists nothing", &none, "/sub/", "403", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        response r = fetch(*c.port, "GET", c.path);
        EXPECT_EQ(r.status, c.status) << r.raw;
        // An empty part is found at position 0 of any body, so the rows that leave it empty test
        // the status alone.
        EXPECT_NE(r.body.find(c.body_part), std::string::npos) << r.body;
    }
}

TEST_F(DirlistTest, MethodsOtherThanGetAndHead) {
    uint16_t port = 0;
    ASSERT_NE(listing_host("<dirlist><type>1</type>" + scope_all() + "</dirlist>", &port), nullptr);
    start();
    struct Case {
        const char* method;
        const char* status;
        bool body;
    };
    // The last column tells whether a body must come. A refused method brings an error page, while
    // OPTIONS and HEAD must end after the headers.
    const Case cases[] = {
        {"POST", "405", true}, {"DELETE", "405", true}, {"OPTIONS", "200", false}, {"HEAD", "200", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        response r = fetch(port, c.method, "/sub/");
        EXPECT_EQ(r.status, c.status) << r.raw;
        // HEAD counts as a listing, so it carries the listing's headers and no Allow. The other
        // methods in the table must name the two that are accepted.
        if (std::string(c.method) == "HEAD") {
            EXPECT_EQ(r.header("Content-Type"), KELDON_DIRLIST_DEFAULT_TYPE);
            EXPECT_EQ(r.header("Cache-Control"), "no-cache");
            EXPECT_EQ(r.header("Pragma"), "no-cache");
            EXPECT_EQ(r.header("Allow"), "<none>");
        } else {
            EXPECT_EQ(r.header("Allow"), "HEAD, GET");
        }
        EXPECT_EQ(!r.body.empty(), c.body) << r.body;
    }
    // HTTP/1.1 frames bodies in chunks: a HEAD still ends without one.
    std::string raw = exchange(port, "HEAD /sub/ HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(status_line(raw), "HTTP/1.1 200 OK");
    // Even a chunked body without data would leave its closing zero chunk after the headers, so
    // the rest must be completely empty.
    EXPECT_EQ(raw.substr(raw.find("\r\n\r\n") + 4), "");
}

TEST_F(DirlistTest, BuiltInPageShowsEscapedNamesSizesAndDates) {
    uint16_t port = 0;
    ASSERT_NE(listing_host("<dirlist><type>1</type>" + scope_all() + "</dirlist>", &port), nullptr);
    start();
    response r = fetch(port, "GET", "/sub/");
    ASSERT_EQ(r.status, "200") << r.raw;
    EXPECT_EQ(r.header("Content-Type"), "text/html; charset=UTF-8");
    EXPECT_EQ(r.header("Cache-Control"), "no-cache");
    const std::string& b = r.body;
    EXPECT_NE(b.find("<TITLE>Index of /sub/</TITLE>"), std::string::npos) << b;

    char local[64];
    struct tm tm {};
    time_t stamp = kStamp;
    localtime_r(&stamp, &tm);
    std::strftime(local, sizeof local, "%b %d, %Y %H:%M:%S", &tm);
    // Builds one full table row, so a match ties name, link, size, date and type together instead
    // of finding them somewhere on the page.
    auto row = [&](const std::string& href, const std::string& name, const std::string& size,
                   const std::string& type) {
        return "<TR><TD><A HREF=\"" + href + "\">" + name + "</A></TD><TD ALIGN=\"right\">" + size +
               "</TD><TD>" + local + "</TD><TD>" + type + "</TD></TR>";
    };
    // Sizes are divided by 1024 and given two decimals: 3 bytes are 0.0029 KB and show as 0.00, 6
    // bytes are 0.0059 KB and show as 0.01. From the 3 MB file on, the larger unit is used.
    const std::string rows[] = {
        row("../", "../", "-", "Directory"),
        row("Zeta/", "Zeta/", "-", "Directory"),
        row("%3Cb%3E%26%22x&#39;.txt", "&lt;b&gt;&amp;&quot;x&#39;.txt", "0.00 KB", "text/plain"),
        row("A.txt", "A.txt", "3.00 MB", "text/plain"),
        row("b.txt", "b.txt", "2.00 KB", "text/plain"),
        row("my%20file.txt", "my file.txt", "0.01 KB", "text/plain"),
    };
    size_t at = 0;
    for (const std::string& expected : rows) {
        size_t found = b.find(expected);
        EXPECT_NE(found, std::string::npos) << expected << "\n" << b;
        if (found != std::string::npos) {
            // Each row has to start after the one before it. The rows are a selection, so entries
            // left out of the list may stand between them.
            EXPECT_GT(found, at) << "in listing order: " << expected;
            at = found;
        }
    }
    EXPECT_EQ(b.find("<b>"), std::string::npos) << "no name reaches the page unescaped";
    EXPECT_NE(b.find("</TABLE>"), std::string::npos);
    EXPECT_NE(b.find("<HR><ADDRESS>Test/1.0"), std::string::npos) << "signature without a page footer";
    // The closing text is 15 characters long with its line end, so nothing may follow it.
    EXPECT_EQ(b.substr(b.size() - 15), "</BODY></HTML>\n");
    EXPECT_EQ(b.find("XSSI"), std::string::npos) << "no include error";
}

TEST_F(DirlistTest, RequestTextInTheBuiltInPageIsEscaped) {
    ASSERT_EQ(
        shell("mkdir -p " + shell_quote(site_.file("<i>&x")) + " " + shell_quote(site_.file("a b"))).status,
        0);
    uint16_t port = 0;
    ASSERT_NE(listing_host("<dirlist><type>1</type>" + scope_all() + "</dirlist>", &port), nullptr);
    start();
    struct Case {
        const char* target;
        const char* title;
    };
    // The first folder's name is markup itself, and its query holds a script element. The third
    // query decodes to an include directive that would print the document root if the request's
    // text were run as part of the page.
    const Case cases[] = {
        {"/%3Ci%3E%26x/?q=%3Cscript%3E", "<TITLE>Index of /&lt;i&gt;&amp;x/</TITLE>"},
        {"/a%20b/", "<TITLE>Index of /a b/</TITLE>"},
        {"/sub/?%3C!--%23echo%20var=%22DOCUMENT_ROOT%22%20--%3E", "<TITLE>Index of /sub/</TITLE>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        response r = fetch(port, "GET", c.target);
        EXPECT_EQ(r.status, "200") << r.raw;
        EXPECT_NE(r.body.find(c.title), std::string::npos) << r.body;
        EXPECT_EQ(r.body.find("<i>"), std::string::npos);
        EXPECT_EQ(r.body.find("<script>"), std::string::npos);
        // The document root of this host is the fixture folder, so its path in the body would mean
        // that the directive from the query was carried out.
        EXPECT_EQ(r.body.find(site_.path()), std::string::npos) << "no directive from the request runs";
    }
}

TEST_F(DirlistTest, TemplatePageSetsEveryVariablePerEntry) {
    // The time format is set once in the header and has to stay in force for the lines that
    // follow, which shows that header, lines and footer are run as one page.
    const std::string header =
        "<!--#config timefmt=\"%Y-%m-%d %H:%M:%S\" -->count=<!--#echo var=\"DIRLIST_FILES_COUNT\" -->\n";
    const std::string line =
        "<!--#echo var=\"DIRLIST_FILE_INDEX\" -->|<!--#echo var=\"DIRLIST_FILE_NAME\" encoding=\"none\" -->|"
        "<!--#echo var=\"DIRLIST_FILE_URL\" encoding=\"none\" -->|<!--#echo var=\"DIRLIST_FILE_SIZE\" -->|"
        "<!--#echo var=\"DIRLIST_FILE_DATE\" -->|<!--#echo var=\"DIRLIST_FILE_MIME_TYPE\" -->|"
        "<!--#echo var=\"DIRLIST_FILE_MIME_MAIN_TYPE\" -->|<!--#echo var=\"DIRLIST_FILE_MIME_SUB_TYPE\" -->|"
        "<!--#echo var=\"DIRLIST_FILE_TYPE\" -->\n";
    // The footer sets nothing itself, so it shows the variables as the last entry left them: the
    // result ends with "end pic.png".
    const std::string footer = "end <!--#echo var=\"DIRLIST_FILE_NAME\" encoding=\"none\" -->";
    uint16_t port = 0;
    ASSERT_NE(listing_host("<dirlist><type>2</type>" + scope_all() +
                               "<hidden><file>.*</file><file>A.txt</file><file>my*</file></hidden>"
                               "<mimetype>text/x-list</mimetype><header>" +
                               cdata(header) + "</header><line>" + cdata(line) + "</line><footer>" +
                               cdata(footer) + "</footer></dirlist>",
                           &port),
              nullptr);
    start();
    response r = fetch(port, "GET", "/sub/");
    ASSERT_EQ(r.status, "200") << r.raw;
    EXPECT_EQ(r.header("Content-Type"), "text/x-list");
    EXPECT_EQ(r.header("Pragma"), "no-cache");
    // The whole body is compared, so stray text between the parts would fail too. Hiding the dot
    // names, A.txt and my* leaves the parent, two folders and four files, which gives the count of
    // 7.
    EXPECT_EQ(
        r.body,
        "count=7\n"
        "1|../|../|-|2020-01-02 03:04:05|Directory|Directory||parentdir\n"
        "2|alpha/|alpha/|-|2020-01-02 03:04:05|Directory|Directory||dir\n"
        "3|Zeta/|Zeta/|-|2020-01-02 03:04:05|Directory|Directory||dir\n"
        "4|" +
            kOdd +
            "|%3Cb%3E%26%22x'.txt|3|2020-01-02 03:04:05|text/plain|text|plain|file\n"
            "5|b.txt|b.txt|2048|2020-01-02 03:04:05|text/plain|text|plain|file\n"
            "6|data.unknownext|data.unknownext|1|2020-01-02 03:04:05|application/octet-stream|application|"
            "octet-stream|file\n"
            "7|pic.png|pic.png|4|2020-01-02 03:04:05|image/png|image|png|file\n"
            "end pic.png");

    response head = fetch(port, "HEAD", "/sub/");
    EXPECT_EQ(head.status, "200");
    EXPECT_EQ(head.header("Content-Type"), "text/x-list");
    EXPECT_TRUE(head.body.empty());
}

TEST_F(DirlistTest, HostWithoutIncludeSettingsAnswers500) {
    uint16_t port = free_port();
    // listing_host is not used here because it creates the include settings, and this test needs a
    // host that lacks them.
    keldon_host* h = add_host(port, nullptr, nullptr, site_.path());
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(keldon_dirlist_conf_create(h), 1);
    ASSERT_EQ(configure("<dirlist><type>1</type>" + scope_all() + "</dirlist>", "dirlist",
                        keldon_dirlist_configure, h),
              1);
    start();
    EXPECT_EQ(fetch(port, "GET", "/sub/").status, "500");
}

TEST_F(DirlistTest, ListingScriptGetsTheEntriesAsAForm) {
    uint16_t port = 0;
    ASSERT_NE(listing_host("<dirlist><type>3</type>" + scope_all() +
                               "<hidden><file>.*</file><file>A.txt</file></hidden><script>/list.cgi</script>"
                               "</dirlist>",
                           &port),
              nullptr);
    start();
    // The client sends a length of 0 on purpose. The script must see the form's own length
    // instead, while the cookie is passed through unchanged.
    response r = fetch(port, "GET", "/sub/", "Cookie: c=1\r\nContent-Length: 0\r\n");
    EXPECT_EQ(r.status, "202") << "the script's status reaches the client";
    EXPECT_EQ(r.header("Content-Type"), "text/x-listing");
    EXPECT_EQ(r.body, "listed " + std::to_string(g_script.body.size()));
    ASSERT_EQ(g_script.calls, 1);
    EXPECT_EQ(g_script.method, "POST");
    EXPECT_EQ(g_script.uri, "/list.cgi");
    // A parent shows that the script ran as a request made from the client's request, not as one
    // that arrived on its own.
    EXPECT_TRUE(g_script.has_parent);
    EXPECT_EQ(g_script.content_type, "application/x-www-form-urlencoded");
    EXPECT_EQ(g_script.content_length, std::to_string(g_script.body.size()));
    EXPECT_EQ(g_script.cookie, "c=1") << "the client's headers are passed on";

    std::map<std::string, std::string> form = form_fields(g_script.body);
    ASSERT_EQ(form.size(), 3u) << g_script.body;
    EXPECT_EQ(percent_decode(form["path"]), "/sub/");
    EXPECT_EQ(percent_decode(form["encoded_path"]), "/sub/") << "the encoding keeps slashes";
    // The field is decoded first and then cut, one entry to a line and tabs between its fields. A
    // line end after the last entry would add an empty line and fail the comparison below.
    std::vector<std::string> lines = split(percent_decode(form["files"]), '\n');
    std::vector<std::vector<std::string>> fields;
    for (const std::string& l : lines) {
        fields.push_back(split(l, '\t'));
    }
    // The fields are name, link, size, date and type. Unlike the pages, the form gives folders a
    // size of 0 and an empty type, and it leaves names unescaped, since the script has to do the
    // escaping for its own output.
    const std::vector<std::vector<std::string>> expected = {
        {"../", "../", "0", "2020-01-02 03:04:05", ""},
        {"alpha/", "alpha/", "0", "2020-01-02 03:04:05", ""},
        {"Zeta/", "Zeta/", "0", "2020-01-02 03:04:05", ""},
        {kOdd, "%3Cb%3E%26%22x'.txt", "3", "2020-01-02 03:04:05", "text/plain"},
        {"b.txt", "b.txt", "2048", "2020-01-02 03:04:05", "text/plain"},
        {"data.unknownext", "data.unknownext", "1", "2020-01-02 03:04:05", "application/octet-stream"},
        {"my file.txt", "my%20file.txt", "6", "2020-01-02 03:04:05", "text/plain"},
        {"pic.png", "pic.png", "4", "2020-01-02 03:04:05", "image/png"},
    };
    EXPECT_EQ(fields, expected) << percent_decode(form["files"]);
}

TEST_F(DirlistTest, ListingScriptGetsThePathPlainAndEncoded) {
    ASSERT_EQ(shell("mkdir " + shell_quote(site_.file("two words"))).status, 0);
    uint16_t port = 0;
    ASSERT_NE(
        listing_host("<dirlist><type>3</type>" + scope_all() + "<script>/list.cgi</script></dirlist>", &port),
        nullptr);
    start();
    EXPECT_EQ(fetch(port, "GET", "/two%20words/").status, "202");
    std::map<std::string, std::string> form = form_fields(g_script.body);
    EXPECT_EQ(form["path"], "/two%20words/");
    EXPECT_EQ(percent_decode(form["path"]), "/two words/");
    // This value was already encoded before it went into the form, so it is encoded twice on the
    // way. Decoding once gives back /two%20words/, whereas the plain path above becomes /two
    // words/.
    EXPECT_EQ(percent_decode(form["encoded_path"]), "/two%20words/");
    // The ten characters compared end before the date, which is left out because the mkdir above
    // has changed the time of the parent folder.
    EXPECT_EQ(percent_decode(form["files"]).substr(0, 10), "../\t../\t0\t") << "only the parent";
}

TEST_F(DirlistTest, ListingScriptTargetCarriesTheQuery) {
    uint16_t plain = 0, with_query = 0;
    ASSERT_NE(listing_host("<dirlist><type>3</type>" + scope_all() + "<script>/list.cgi</script></dirlist>",
                           &plain),
              nullptr);
    ASSERT_NE(listing_host(
                  "<dirlist><type>3</type>" + scope_all() + "<script>/list.cgi?mode=short</script></dirlist>",
                  &with_query),
              nullptr);
    start();
    struct Case {
        uint16_t* port;
        const char* target;
        const char* uri;
    };
    // The client's query is added to the script's address: after "?" when the address has no
    // query, after "&" when it has one. The script's own part stays in front, so mode=short comes
    // before sort=size.
    const Case cases[] = {
        {&plain, "/sub/?sort=size", "/list.cgi?sort=size"},
        {&with_query, "/sub/?sort=size", "/list.cgi?mode=short&sort=size"},
        {&with_query, "/sub/", "/list.cgi?mode=short"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        EXPECT_EQ(fetch(*c.port, "GET", c.target).status, "202");
        EXPECT_EQ(g_script.uri, c.uri);
        EXPECT_EQ(percent_decode(form_fields(g_script.body)["path"]), "/sub/") << "the path has no query";
    }
}

TEST_F(DirlistTest, ListingScriptRunsForHeadWithoutABody) {
    uint16_t port = 0;
    ASSERT_NE(
        listing_host("<dirlist><type>3</type>" + scope_all() + "<script>/list.cgi</script></dirlist>", &port),
        nullptr);
    start();
    response r = fetch(port, "HEAD", "/sub/");
    EXPECT_EQ(r.status, "202");
    // The route accepts only POST, so one call shows that the script still got the form, although
    // the client asked with HEAD and receives only the headers.
    EXPECT_EQ(g_script.calls, 1);
    EXPECT_TRUE(r.body.empty()) << r.body;
}

TEST_F(DirlistTest, ScriptFormWithoutAScriptOrAHandlerForIt) {
    uint16_t no_script = 0, static_target = 0, missing = 0;
    ASSERT_NE(listing_host("<dirlist><type>3</type>" + scope_all() + "</dirlist>", &no_script), nullptr);
    // The target is an ordinary file, to show that the listing is posted to whatever the address
    // names, without checking first that it is a script.
    ASSERT_NE(listing_host("<dirlist><type>3</type>" + scope_all() + "<script>/top.txt</script></dirlist>",
                           &static_target),
              nullptr);
    ASSERT_NE(
        listing_host("<dirlist><type>3</type>" + scope_all() + "<script>/nothing.cgi</script></dirlist>",
                     &missing),
        nullptr);
    start();
    response builtin = fetch(no_script, "GET", "/sub/");
    EXPECT_EQ(builtin.status, "200");
    EXPECT_NE(builtin.body.find("Index of /sub/"), std::string::npos) << "type 3 without a script: built-in";
    // Whatever answers the script's URI answers the client: here the static-file handler,
    // which takes no POST, and the missing file.
    EXPECT_EQ(fetch(static_target, "GET", "/sub/").status, "405");
    // The 404 belongs to the script's address, since the folder asked for does exist.
    EXPECT_EQ(fetch(missing, "GET", "/sub/").status, "404");
}

TEST_F(DirlistTest, ListingScriptIsRefusedDeepInAChainOfRequests) {
    uint16_t port = 0;
    keldon_host* h =
        listing_host("<dirlist><type>3</type>" + scope_all() + "<script>/list.cgi</script></dirlist>", &port);
    ASSERT_NE(h, nullptr);
    struct Case {
        int parents;
        int calls;
        uint32_t status;
    };
    // The two rows stand on either side of the limit: at the limit the script is still called, and
    // with one parent more the answer is 500 and no call is made. This stops a listing script that
    // leads to another listing from going on without end.
    const Case cases[] = {{KELDON_DIRLIST_MAX_PARENTS, 1, 202}, {KELDON_DIRLIST_MAX_PARENTS + 1, 0, 500}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.parents);
        g_script = script_view{};
        std::vector<keldon_request*> chain;
        // The loop makes one request more than the number of parents, because the last one is the
        // request being listed. With 2 parents it would run for i = 0, 1 and 2.
        for (int i = 0; i <= c.parents; ++i) {
            keldon_request* r = keldon_request_new_internal(pool_, 0, "GET", "/sub/", nullptr, 0, h, nullptr);
            ASSERT_NE(r, nullptr);
            if (!chain.empty()) {
                keldon_request_set_parent(r, chain.back());
            }
            chain.push_back(r);
        }
        keldon_request* listed = chain.back();
        // These requests have no client connection, so the output goes to functions that throw it
        // away.
        keldon_response_set_writer(listed, keldon_subreq_noop, keldon_subreq_discard_body,
                                   keldon_subreq_noop);
        ASSERT_TRUE(keldon_request_set_file_path(listed, site_.file("sub").c_str()));
        // The handler is called directly, without a running server. It reports the request as
        // handled in both rows, so the refusal shows only in the status and the call count.
        EXPECT_EQ(keldon_dirlist_handler(listed, nullptr), KELDON_HOOK_HANDLED);
        EXPECT_EQ(g_script.calls, c.calls);
        EXPECT_EQ(listed->status, c.status);
        for (keldon_request* r : chain) {
            keldon_object_release(r);
        }
    }
}

}  // namespace
