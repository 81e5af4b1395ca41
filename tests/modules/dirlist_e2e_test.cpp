// Directory listings through the real keldonws and curl: the built-in page (order, hidden
// names, sizes, dates, escaped names, HEAD), the template page, a folder outside every
// scope, and the script form, whose answer is the listing script's output.
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "tests/modules/support/keldonws_run.h"
#include "tests/modules/support/module_server.h"

namespace {

using keldon::test::await_http;
using keldon::test::curl;
using keldon::test::host_element;
using keldon::test::read_file;
using keldon::test::run_in_own_netns;
using keldon::test::shell;
using keldon::test::shell_quote;
using keldon::test::site;
using keldon::test::status_of;

constexpr const char* kProgram = KELDON_TEST_KELDONWS;
constexpr time_t kStamp = 1577934245;  // 2020-01-02 03:04:05 UTC
// The name holds the characters that matter in HTML text and attributes. In a link most of them
// become percent codes, but the apostrophe does not, so the page has to write it there as a
// character reference.
const std::string kOdd = "<b>&\"x'.txt";

// A host element; with a secure port it serves TLS too, with the test certificate.
std::string host(int id, int port, const std::string& dirlist, int secure = 0) {
    // Port 0 stands for no TLS and adds nothing. The certificate is named "cert" because
    // configure() below declares it under that name.
    std::string tls = secure == 0 ? ""
                                  : "<secureport>" + std::to_string(secure) +
                                        "</secureport><certificate>cert</certificate>";
    return host_element(id, port, tls + "<dirlist>" + dirlist + "</dirlist>");
}

// keldon.conf with the hosts and the test certificate in the key store.
bool configure(const site& s, const std::string& hosts) {
    // The certificate files are copied first, and a failed copy stops the function before
    // keldon.conf is written. The names inside must agree: a host refers to cert, which refers to
    // the key k, which names host.key.
    return keldon::test::TestCert::get().copy_to(s.file("kcstore")) &&
           keldon::test::write_file(
               s.file("keldon.conf"),
               "<root><version>2.16.20.1</version><server><parameters><opsys><pidfile>log/keldonws.pid</"
               "pidfile>"
               "</opsys></parameters>" +
                   hosts +
                   "</server><console><port>9999</port></console><certificates><pkeys><pkey><name>k</name>"
                   "<file>host.key</file></pkey></pkeys><certs><cert><name>cert</name><file>host.pem</file>"
                   "<pkey>k</pkey></cert></certs></certificates></root>");
}

// The built-in page shows local time, so the expected date is worked out in the zone of the
// machine running the test instead of being written down.
std::string local_date(const char* format) {
    char text[64];
    struct tm tm {};
    time_t t = kStamp;
    localtime_r(&t, &tm);
    std::strftime(text, sizeof text, format, &tm);
    return text;
}

// Positions of the parts in the text, each after the one before; npos for the first missing.
size_t in_order(const std::string& text, const std::vector<std::string>& parts, std::string* missing) {
    // The search for a part starts where the one before ended, so a part that occurs only earlier
    // counts as missing. For "ab" and the parts b, a: b is found at 1, the search goes on from 2,
    // and a is reported. An empty list gives 0.
    size_t at = 0;
    for (const std::string& p : parts) {
        size_t found = text.find(p, at);
        if (found == std::string::npos) {
            *missing = p;
            return std::string::npos;
        }
        at = found + p.size();
    }
    return at;
}

TEST(DirlistE2E, BuiltInAndTemplatePagesScopesAndTheScriptForm) {
    // The body goes on only where this call gives true. The hosts below use fixed ports such as
    // 8080, which would clash with other servers if the network were shared.
    if (!run_in_own_netns()) {
        return;
    }
    site s;
    // The sizes are chosen to come out round: 2048 bytes show as 2.00 KB and 3145728 as 3.00 MB on
    // the built-in page, while the template page prints the plain byte counts.
    ASSERT_TRUE(s.page("sub/b.txt", std::string(2048, 'b')));
    ASSERT_TRUE(s.page("sub/A.txt", std::string(3 * 1024 * 1024, 'a')));
    ASSERT_TRUE(s.page("sub/.profile", "secret"));
    // The pattern that hides this name is written *.BAK, so the test also covers matching without
    // regard to case.
    ASSERT_TRUE(s.page("sub/notes.bak", "old"));
    ASSERT_TRUE(s.page("sub/my file.txt", "spaced"));
    ASSERT_TRUE(s.page("sub/" + kOdd, "odd"));
    ASSERT_TRUE(s.page("sub/zdir/inner.txt", "in"));
    ASSERT_TRUE(s.page("sub/.cache/x", "x"));
    ASSERT_TRUE(s.page("withindex/index.html", "the index\n"));
    // The script prints its method and then copies its input, so the answer shows exactly which
    // form was posted to it.
    ASSERT_TRUE(s.page("list.cgi",
                       "#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\n'\n"
                       "echo \"listing by $REQUEST_METHOD\"\ncat\n"));
    ASSERT_EQ(shell("chmod 755 " + shell_quote(s.file("htdocs/list.cgi"))).status, 0);
    // Setting the times has to come after the last file is written, because creating an entry
    // changes the time of the folder that holds it.
    ASSERT_EQ(shell("find " + shell_quote(s.file("htdocs")) + " -exec touch -h -d @" +
                    std::to_string(kStamp) + " {} +")
                  .status,
              0);
    // The hosts that should list something share this scope. The host on 8082 goes without it, to
    // show that a type alone lists nothing.
    const std::string all = "<scope><allow><path>/</path></allow></scope>";
    ASSERT_TRUE(configure(
        s,
        host(1, 8080, "<type>1</type>" + all + "<hidden><file>.*</file><file>*.BAK</file></hidden>", 8443) +
            host(3, 8081,
                 "<type>2</type>" + all +
                     "<mimetype>text/plain; charset=UTF-8</mimetype>"
                     "<header><![CDATA[<!--#config timefmt=\"%Y-%m-%d %H:%M\" -->"
                     "<!--#echo var=\"DIRLIST_FILES_COUNT\" --> entries\n]]></header>"
                     "<line><![CDATA[<!--#echo var=\"DIRLIST_FILE_INDEX\" --> <!--#echo "
                     "var=\"DIRLIST_FILE_TYPE\" --> "
                     "<!--#echo var=\"DIRLIST_FILE_NAME\" --> <!--#echo var=\"DIRLIST_FILE_SIZE\" --> "
                     "<!--#echo var=\"DIRLIST_FILE_DATE\" --> <!--#echo var=\"DIRLIST_FILE_MIME_SUB_TYPE\" "
                     "-->\n]]>"
                     "</line><footer>done</footer>") +
            host(5, 8082, "<type>1</type>") +
            host_element(7, 8083,
                         "<dirlist><type>3</type>" + all +
                             "<script>/list.cgi</script></dirlist><scripting><enabled>yes</enabled><paths>"
                             "<path><vpath>/list.cgi</vpath></path></paths></scripting>")));
    keldon::test::keldonws p(s, kProgram);
    ASSERT_TRUE(p.started());
    ASSERT_TRUE(await_http("http://127.0.0.1:8080/withindex/")) << read_file(s.file("out.log"));

    // The built-in page: folders first, hidden names left out, sizes abbreviated, local dates.
    std::string page = curl("-i http://127.0.0.1:8080/sub/");
    EXPECT_NE(page.find("HTTP/1.1 200"), std::string::npos) << page;
    EXPECT_NE(page.find("Content-Type: text/html; charset=UTF-8"), std::string::npos) << page;
    EXPECT_NE(page.find("<TITLE>Index of /sub/</TITLE>"), std::string::npos) << page;
    const std::string date = local_date("%b %d, %Y %H:%M:%S");
    std::string missing;
    // The order checked is parent, folders, then files. The odd name comes before A.txt because
    // "<" sorts before the letters, and A.txt comes before b.txt.
    EXPECT_NE(
        in_order(page,
                 {"<A HREF=\"../\">../</A>", "<A HREF=\"zdir/\">zdir/</A></TD><TD ALIGN=\"right\">-</TD>",
                  "<A HREF=\"%3Cb%3E%26%22x&#39;.txt\">&lt;b&gt;&amp;&quot;x&#39;.txt</A>",
                  "<A HREF=\"A.txt\">A.txt</A></TD><TD ALIGN=\"right\">3.00 MB</TD><TD>" + date +
                      "</TD><TD>text/plain</TD>",
                  "<A HREF=\"b.txt\">b.txt</A></TD><TD ALIGN=\"right\">2.00 KB</TD>",
                  "<A HREF=\"my%20file.txt\">my file.txt</A>", "</TABLE>", "Powered by", "</BODY></HTML>"},
                 &missing),
        std::string::npos)
        << missing << "\n"
        << page;
    // The last item is no hidden file but the start of the odd name in raw form, which must never
    // reach the page unescaped.
    for (const char* hidden : {".profile", "notes.bak", ".cache", "<b>&"}) {
        EXPECT_EQ(page.find(hidden), std::string::npos) << hidden;
    }
    // The same page over TLS, with HTTP/1.1 and HTTP/2.
    const std::string body = curl("http://127.0.0.1:8080/sub/");
    EXPECT_EQ(curl("-k --http1.1 https://127.0.0.1:8443/sub/"), body);
    EXPECT_EQ(curl("-k --http2 https://127.0.0.1:8443/sub/"), body);
    // curl may fall back to HTTP/1.1 when HTTP/2 is not agreed on, so the version is asked for
    // separately; without this the comparison above could pass without using HTTP/2.
    EXPECT_EQ(curl("-k --http2 -o /dev/null -w '%{http_version}' https://127.0.0.1:8443/sub/"), "2");
    // The link of the odd name leads to the file.
    EXPECT_EQ(curl("'http://127.0.0.1:8080/sub/%3Cb%3E%26%22x%27.txt'"), "odd");

    // HEAD: the listing's headers, no body.
    std::string head = curl("-I http://127.0.0.1:8080/sub/");
    EXPECT_NE(head.find("HTTP/1.1 200"), std::string::npos) << head;
    EXPECT_NE(head.find("Content-Type: text/html; charset=UTF-8"), std::string::npos) << head;
    EXPECT_NE(head.find("Cache-Control: no-cache"), std::string::npos) << head;

    // Index files win; the root has no parent entry; other methods are refused.
    EXPECT_EQ(curl("http://127.0.0.1:8080/withindex/"), "the index\n");
    std::string root = curl("http://127.0.0.1:8080/");
    EXPECT_NE(root.find("<A HREF=\"sub/\">sub/</A>"), std::string::npos) << root;
    // A link to the parent would lead out of the document root, so the root's listing leaves it
    // out.
    EXPECT_EQ(root.find("HREF=\"../\""), std::string::npos) << root;
    EXPECT_EQ(status_of("-X POST http://127.0.0.1:8080/sub/"), "405");
    std::string options = curl("-i -X OPTIONS http://127.0.0.1:8080/sub/");
    EXPECT_NE(options.find("HTTP/1.1 200"), std::string::npos) << options;
    EXPECT_NE(options.find("Allow: HEAD, GET"), std::string::npos) << options;

    // The template page.
    std::string listed = curl("-i http://127.0.0.1:8081/sub/");
    EXPECT_NE(listed.find("Content-Type: text/plain; charset=UTF-8"), std::string::npos) << listed;
    const std::string stamp = "2020-01-02 03:04";
    // The count includes the parent entry: three folders and six files make nine. This host hides
    // nothing, so .cache, .profile and notes.bak appear. Folders have no subtype, which leaves the
    // space at the end of their lines, and the echoed names are escaped for HTML.
    EXPECT_NE(listed.find("9 entries\n"
                          "1 parentdir ../ - " +
                          stamp +
                          " \n"
                          "2 dir .cache/ - " +
                          stamp +
                          " \n"
                          "3 dir zdir/ - " +
                          stamp +
                          " \n"
                          "4 file .profile 6 " +
                          stamp +
                          " octet-stream\n"
                          "5 file &lt;b&gt;&amp;&quot;x&#39;.txt 3 " +
                          stamp +
                          " plain\n"
                          "6 file A.txt 3145728 " +
                          stamp +
                          " plain\n"
                          "7 file b.txt 2048 " +
                          stamp +
                          " plain\n"
                          "8 file my file.txt 6 " +
                          stamp +
                          " plain\n"
                          "9 file notes.bak 3 " +
                          stamp +
                          " x-trash\n"
                          "done"),
              std::string::npos)
        << listed;

    // No scope: nothing is listed, the engine refuses the folder.
    EXPECT_EQ(status_of("http://127.0.0.1:8082/sub/"), "403");
    // The script form posts the folder and its entries to /list.cgi, whose answer is the page.
    std::string scripted = curl("http://127.0.0.1:8083/sub/");
    // Slashes stay as they are in the form, while the tabs between an entry's fields arrive as
    // %09.
    EXPECT_EQ(scripted.rfind("listing by POST\npath=/sub/&encoded_path=/sub/&files=../%09", 0), 0u)
        << scripted;
    // The fields seen here are the name, its link form and the size in bytes; the date follows the
    // last tab.
    EXPECT_NE(scripted.find("b.txt%09b.txt%092048%09"), std::string::npos) << scripted;
    EXPECT_EQ(p.stop(), 0);
    // The log is read after the server has stopped, so messages written during shutdown count too.
    EXPECT_EQ(read_file(s.file("out.log")), "") << "nothing was reported";
}

}  // namespace
