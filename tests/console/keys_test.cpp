// Keys, certificates and signing requests through the console, checked with the openssl
// command: generated and imported keys (files 0600, never shown as PEM), chains from a
// certification authority, self-signed certificates, the request page, renames that
// follow every reference, and deletes refused while something uses the item.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "console/console.h"
#include "console/keys.h"
#include "runtime/string.h"
#include "server/cmdline.h"
#include "tests/console/support/console_fixture.h"

namespace {

using keldon::test::between;
using keldon::test::ConsoleTest;
using keldon::test::describe;
using keldon::test::diff_conf;
using keldon::test::flatten_conf;
using keldon::test::read_file;
using keldon::test::replace_all;
using keldon::test::shell;
using keldon::test::shell_quote;
using keldon::test::write_file;
using fields = std::vector<std::pair<std::string, std::string>>;

constexpr const char* kPages = R"(<root><children>
<obj class="wautoform" name="certificates" fname="Certificates" dpath="certificates"><children>
  <obj class="wlist" name="pkeys" fname="Private Keys" single="pkey" itemclass="wsslpkeyitem">
    <elements editclass="wsslpkeyitemautoform" delclass="wsslpkeycertdellistitemform">
      <children>
        <obj class="wtext" name="name" fname="Name" listkey="yes"/>
        <obj class="wsslpkeydump" name="$keydump" fname="Dump"/>
      </children>
      <add><children>
        <obj class="wtext" name="name" fname="Name" listkey="yes"/>
        <obj class="wmultipane" name="$action" fname="Action" default="0"><options>
          <option key="0" value="Generate"><pane><children>
            <obj class="wdropdown" name="$type" fname="Type" default="rsa2048"><options>
              <option key="rsa2048" value="RSA 2048"/><option key="rsa1024" value="RSA 1024"/>
              <option key="ec256" value="EC 256"/><option key="ec384" value="EC 384"/>
              <option key="dsa1024" value="DSA"/>
            </options></obj>
          </children></pane></option>
          <option key="1" value="Import"><pane><children>
            <obj class="wtext" name="$contents" fname="Key Contents" rows="14" textsize="60" notempty="no"/>
          </children></pane></option>
        </options></obj>
      </children></add>
    </elements>
  </obj>
  <obj class="wlist" name="certs" fname="Certificate Store" single="cert" itemclass="wsslcertitem">
    <elements editclass="wsslcertautoform" delclass="wsslpkeycertdellistitemform">
      <children>
        <obj class="wtext" name="name" fname="Name" listkey="yes"/>
        <obj class="wtext" name="pkey" fname="Private Key" readonly="yes"/>
        <obj class="wsslcertinfo" name="cn" fname="CN"/>
        <obj class="wsslcertinfo" name="san" fname="SAN"/>
        <obj class="wsslcertinfo" name="validuntil" fname="Valid Until"/>
        <obj class="wsslcertdump" name="$certdump" fname="Dump"/>
      </children>
      <add><children>
        <obj class="wtext" name="name" fname="Name" listkey="yes"/>
        <obj class="wsslpkeys" name="pkey" fname="Private Key"/>
        <obj class="wmultipane" name="$type" fname="Type" default="0"><options>
          <option key="0" value="CA"><pane><children>
            <obj class="wtext" name="$cert0" fname="Main" rows="14"/>
            <obj class="wtext" name="$cert1" fname="Intermediate" rows="14" notempty="no"/>
            <obj class="wtext" name="$cert2" fname="Root" rows="14" notempty="no"/>
          </children></pane></option>
          <option key="1" value="Self-signed"><pane><children>
            <obj class="wtext" name="$commonname" fname="Names" dpath="../csr/commonname"/>
            <obj class="wcountrycode" name="$country" fname="Country" dpath="../csr/country"/>
            <obj class="wtext" name="$validuntil" fname="Valid Until" dpath="../csr/validuntil" default="2049-12-31"/>
            <obj class="wtext" name="$signingalgorithm" fname="Digest" dpath="../csr/signingalgorithm" default="sha256"/>
          </children></pane></option>
        </options></obj>
      </children></add>
    </elements>
  </obj>
  <obj class="wautoform" name="nokeys" fname="No Private Keys" dpath=""/>
  <obj class="wsingleedit" name="csr" fname="CSR" dpath="csr" editclass="wsslcsrautoform" retpath="/csrdata">
    <child><children>
      <obj class="wsslpkeys" name="pkey" fname="Private Key"/>
      <obj class="wtext" name="commonname" fname="Names"/>
      <obj class="wautoform" name="csrdata" fname="Request" retpath="/../../.."><children>
        <obj class="wsslcsr" name="$csrdata" fname="Request" dpath="../" rows="14" textsize="60"/>
      </children></obj>
    </children></child>
  </obj>
</children></obj>
<obj class="wlist" name="hosts" fname="Hosts" dpath="server" single="host">
  <elements><children>
    <obj class="wtext" name="port" fname="Port"/>
    <obj class="wsslcert" name="certificate" fname="Certificate"/>
  </children></elements>
</obj>
</children></root>)";

class KeysTest : public ConsoleTest {
protected:
    void SetUp() override {
        ConsoleTest::SetUp();
        store_ = std::string(keldon_string_cstr(keldon_keystore_folder));
        ASSERT_EQ(shell("mkdir -p " + shell_quote(store_)).status, 0);
    }
    // The console on a configuration with the certificates section and hosts given.
    void start(const std::string& certificates, const std::string& hosts = "",
               const std::string& console_more = "") {
        start_console(hosts, console_settings(), kPages);
        conf_ = read_file(conf_path());
        conf_.insert(conf_.find("<server>"), "<certificates>" + certificates + "</certificates>");
        // Settings the console itself would act on at its start come afterwards.
        conf_.insert(conf_.find("</console>"), console_more);
        reset_conf(conf_);
    }
    std::string file_of(const std::string& path) { return flatten_conf(conf_path())[path]; }
    std::string openssl(const std::string& args) {
        return shell("cd " + shell_quote(store_) + " && openssl " + args + " 2>&1").output;
    }
    // A key made by openssl in the store, named name.key.
    void make_key(const std::string& name,
                  const std::string& algorithm = "-algorithm EC -pkeyopt ec_paramgen_curve:P-256") {
        ASSERT_EQ(shell("cd " + shell_quote(store_) + " && openssl genpkey " + algorithm + " -out " + name +
                        ".key 2>&1")
                      .status,
                  0);
    }
    std::string post_form(const std::string& path, fields form) {
        for (auto& f : form) {
            if (f.first == "OK") {
                f.first = ok_of(path);
            }
        }
        return post(path, form);
    }
    std::string store_;
    std::string conf_;
};

const std::string kAdd = "/certificates/pkeys/pkey@0/edit";

TEST_F(KeysTest, GeneratedKeysHaveTheirTypeAndSizeAndStayPrivate) {
    start("");
    struct Case {
        const char* type;
        const char* openssl_line;  // the first line of "openssl pkey -noout -text"
        const char* listed;
    };
    const Case cases[] = {
        {"rsa2048", "Private-Key: (2048 bit, 2 primes)", "RSA 2048 bits"},
        {"rsa1024", "Private-Key: (2048 bit, 2 primes)", "RSA 2048 bits"},
        {"ec256", "Private-Key: (256 bit)", "EC 256 bits"},
        {"ec384", "Private-Key: (384 bit)", "EC 384 bits"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        std::string add = "/certificates/pkeys/pkey@" + std::to_string(n) + "/edit";
        std::string name = std::string("k<&\"") + c.type;
        EXPECT_EQ(post_form(add, {{add + "/name", name},
                                  {add + "/$action", "0"},
                                  {add + "/$action/0Pane/$type", c.type},
                                  {"OK", ""}})
                      .substr(0, 3),
                  "302");
        std::string element =
            "root/certificates/pkeys/pkey" + (n > 0 ? "@" + std::to_string(n) : std::string());
        EXPECT_EQ(file_of(element + "/name"), name);
        std::string file = file_of(element + "/file");
        ASSERT_EQ(file.size(), 12u) << file;
        EXPECT_EQ(file.substr(8), ".key");
        EXPECT_EQ(openssl("pkey -noout -text -in " + file).substr(0, std::string(c.openssl_line).size()),
                  c.openssl_line);
        struct stat st {};
        ASSERT_EQ(stat((store_ + file).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        std::string edit = get("/certificates/pkeys/pkey@" + std::to_string(n) + "/edit");
        EXPECT_EQ(edit.find("PRIVATE KEY"), std::string::npos) << edit;
        // The dump shows the facts and the fingerprint of the public key.
        std::string fingerprint = shell("cd " + shell_quote(store_) + " && openssl pkey -in " + file +
                                        " -pubout -outform DER | sha256sum")
                                      .output.substr(0, 64);
        EXPECT_NE(
            edit.find("<PRE DIR=\"LTR\">" + std::string(c.listed) + "\nSHA-256 " + fingerprint + "</PRE>"),
            std::string::npos)
            << edit;
        std::string list = get("/certificates");
        EXPECT_NE(
            list.find(">k&lt;&amp;&quot;" + std::string(c.type) +
                      "</TD><TD CLASS=\"wlist_item_content\" data-label=\"Type\">" + c.listed + "</TD>"),
            std::string::npos)
            << list;
        ++n;
    }
}

TEST_F(KeysTest, FailedKeyCreationsShowTheReasonAndChangeNothing) {
    start("");
    struct Case {
        const char* name;
        fields form;
    };
    const Case cases[] = {
        {"dsa", {{kAdd + "/$action", "0"}, {kAdd + "/$action/0Pane/$type", "dsa1024"}}},
        {"not a key",
         {{kAdd + "/$action", "1"},
          {kAdd + "/$action/1Pane/$contents",
           "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"}}},
        {"a pass phrase", {{kAdd + "/$action", "1"}, {kAdd + "/$action/1Pane/$contents", "<encrypted>"}}},
    };
    make_key("locked", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256 -aes-128-cbc -pass pass:secret");
    std::string locked = read_file(store_ + "locked.key");
    ASSERT_NE(locked.find("ENCRYPTED"), std::string::npos);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string before = read_file(conf_path());
        std::string listing = shell("ls " + shell_quote(store_)).output;
        fields form = c.form;
        for (auto& f : form) {
            if (f.second == "<encrypted>") {
                f.second = locked;
            }
        }
        form.emplace_back(kAdd + "/name", "k");
        form.emplace_back(ok_of(kAdd), "OK");
        std::string page = submit(kAdd, form);
        EXPECT_NE(page.find("Key creation failed"), std::string::npos) << page;
        EXPECT_NE(page.find("<BR/><PRE>"), std::string::npos) << "the reason under the message\n" << page;
        EXPECT_EQ(page.find("BEGIN PRIVATE KEY"), std::string::npos) << "the imported text is not sent back\n"
                                                                     << page;
        EXPECT_EQ(page.find("ENCRYPTED"), std::string::npos) << page;
        EXPECT_EQ(read_file(conf_path()), before);
        EXPECT_EQ(shell("ls " + shell_quote(store_)).output, listing);
    }
    // What was typed is not kept for the next drawing.
    std::string again = get(kAdd);
    EXPECT_EQ(again.find("ENCRYPTED"), std::string::npos);
}

TEST_F(KeysTest, AnImportedKeyIsStoredAgainAndItsRenameFollowsEveryReference) {
    make_key("imported");
    start(
        "<pkeys><pkey><name>used</name><file>imported.key</file></pkey>"
        "<pkey><name>idle</name><file>idle.key</file></pkey>"
        "<pkey><name>gone</name><file>missing.key</file></pkey></pkeys>"
        "<certs><cert><name>c1</name><pkey>used</pkey></cert><cert><name>c2</name><pkey>used</pkey></cert>"
        "<cert><name>c3</name><pkey>other</pkey></cert></certs>"
        "<acme><accounts><account><name>a</name><pkey>used</pkey></account></accounts></acme>");
    make_key("idle");
    std::string list = get("/certificates");
    EXPECT_NE(list.find("data-label=\"Type\">Bad key</TD>"), std::string::npos) << list;
    // In use: no delete button; not in use: one.
    EXPECT_EQ(list.find("NAME=\"/certificates/pkeys/pkey@0/pkey@0.bdel\""), std::string::npos) << list;
    EXPECT_NE(list.find("NAME=\"/certificates/pkeys/pkey@1/pkey@1.bdel\""), std::string::npos) << list;

    auto before = flatten_conf(conf_path());
    std::string edit = "/certificates/pkeys/pkey@0/edit";
    EXPECT_EQ(post_form(edit, {{edit + "/name", "renamed"}, {"OK", ""}}).substr(0, 3), "302");
    auto d = diff_conf(before, flatten_conf(conf_path()));
    std::vector<std::string> changed = {"root/certificates/acme/accounts/account/pkey=used->renamed",
                                        "root/certificates/certs/cert/pkey=used->renamed",
                                        "root/certificates/certs/cert@1/pkey=used->renamed",
                                        "root/certificates/pkeys/pkey/name=used->renamed"};
    EXPECT_EQ(d.changed, changed) << describe(d);
    EXPECT_TRUE(d.added.empty() && d.removed.empty()) << describe(d);

    // A delete posted for the key in use is refused; the unused one goes with its file.
    before = flatten_conf(conf_path());
    post_form("/certificates/pkeys/pkey@0/del", {{"OK", ""}});
    EXPECT_EQ(flatten_conf(conf_path()), before);
    EXPECT_EQ(access((store_ + "imported.key").c_str(), F_OK), 0);
    EXPECT_EQ(post_form("/certificates/pkeys/pkey@1/del", {{"OK", ""}}).substr(0, 3), "302");
    auto after = flatten_conf(conf_path());
    EXPECT_EQ(after["root/certificates/pkeys/pkey@1/name"], "gone");
    EXPECT_NE(access((store_ + "idle.key").c_str(), F_OK), 0) << "the file went with the element";

    // An import stores the key again in the store's own form.
    std::string pem = read_file(store_ + "imported.key");
    std::string add = "/certificates/pkeys/pkey@2/edit";
    EXPECT_EQ(post_form(add, {{add + "/name", "again"},
                              {add + "/$action", "1"},
                              {add + "/$action/1Pane/$contents", pem},
                              {"OK", ""}})
                  .substr(0, 3),
              "302");
    std::string file = file_of("root/certificates/pkeys/pkey@2/file");
    ASSERT_FALSE(file.empty());
    EXPECT_NE(file, "imported.key");
    EXPECT_EQ(openssl("pkey -in " + file + " -pubout"), openssl("pkey -in imported.key -pubout"));
}

// A root, an intermediate and a leaf for the key "leaf.key", and a leaf of another key.
void make_chain(const std::string& dir) {
    std::string script =
        "cd " + shell_quote(dir) +
        " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout root.key -out "
        "root.pem "
        "-days 30 -subj /CN=Root -addext basicConstraints=critical,CA:TRUE"
        " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout mid.key -out mid.csr "
        "-subj /CN=Mid"
        " && printf 'basicConstraints=critical,CA:TRUE\\n' > ca.ext"
        " && openssl x509 -req -in mid.csr -CA root.pem -CAkey root.key -CAcreateserial -out mid.pem -days "
        "30 "
        "-extfile ca.ext"
        " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout leaf.key -out leaf.csr "
        "-subj /CN=leaf.example"
        " && openssl x509 -req -in leaf.csr -CA mid.pem -CAkey mid.key -CAcreateserial -out leaf.pem -days 30"
        " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout other.key -out "
        "other.pem "
        "-days 30 -subj /CN=other";
    ASSERT_EQ(shell(script + " 2>&1").status, 0);
}

const std::string kCert = "/certificates/certs/cert@0/edit";

TEST_F(KeysTest, ChainsFromACertificationAuthority) {
    make_chain(store_);
    start("<pkeys><pkey><name>leaf</name><file>leaf.key</file></pkey></pkeys>");
    std::string pane = kCert + "/$type/0Pane/";
    struct Case {
        const char* name;
        std::string main, intermediate, root;
        std::vector<std::string> subjects;  // empty: refused
    };
    std::string leaf = read_file(store_ + "leaf.pem"), mid = read_file(store_ + "mid.pem"),
                root = read_file(store_ + "root.pem"), other = read_file(store_ + "other.pem");
    const Case cases[] = {
        {"three in order",
         leaf,
         mid,
         root,
         {"subject=CN = leaf.example", "subject=CN = Mid", "subject=CN = Root"}},
        {"the main one alone", leaf, "", "", {"subject=CN = leaf.example"}},
        {"a certificate of another key", other, "", "", {}},
        {"no certificate", "not a certificate", "", "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset_conf(conf_);
        std::string listing = shell("ls " + shell_quote(store_)).output;
        fields form = {
            {kCert + "/name", "c"},    {kCert + "/pkey", "leaf"},         {kCert + "/$type", "0"},
            {pane + "$cert0", c.main}, {pane + "$cert1", c.intermediate}, {pane + "$cert2", c.root},
            {ok_of(kCert), "OK"}};
        std::string page = submit(kCert, form);
        std::string file = file_of("root/certificates/certs/cert/file");
        if (c.subjects.empty()) {
            EXPECT_NE(page.find("Certificate creation failed"), std::string::npos) << page;
            EXPECT_EQ(file, "");
            EXPECT_EQ(shell("ls " + shell_quote(store_)).output, listing);
            continue;
        }
        ASSERT_EQ(file.substr(file.size() - 4), ".crt") << page;
        std::string subjects = shell("cd " + shell_quote(store_) + " && openssl crl2pkcs7 -nocrl -certfile " +
                                     file + " | openssl pkcs7 -print_certs -noout | grep '^subject'")
                                   .output;
        std::string expected;
        for (const std::string& s : c.subjects) {
            expected += s + "\n";
        }
        EXPECT_EQ(subjects, expected);
    }
}

TEST_F(KeysTest, SelfSignedCertificatesEndAtTheChosenDay) {
    make_key("self");
    start("<pkeys><pkey><name>self</name><file>self.key</file></pkey></pkeys>");
    std::string pane = kCert + "/$type/1Pane/";
    for (const char* day : {"2049-12-31", "2099-12-31"}) {
        SCOPED_TRACE(day);
        reset_conf(conf_);
        EXPECT_EQ(post_form(kCert, {{kCert + "/name", "s"},
                                    {kCert + "/pkey", "self"},
                                    {kCert + "/$type", "1"},
                                    {pane + "$commonname", "www.example.com 192.0.2.7"},
                                    {pane + "$country", "FR"},
                                    {pane + "$validuntil", day},
                                    {pane + "$signingalgorithm", "sha256"},
                                    {"OK", ""}})
                      .substr(0, 3),
                  "302");
        std::string file = file_of("root/certificates/certs/cert/file");
        ASSERT_FALSE(file.empty());
        std::string text = openssl("x509 -noout -text -in " + file);
        EXPECT_NE(text.find("X509v3 Subject Alternative Name: critical\n                DNS:www.example.com, "
                            "IP Address:192.0.2.7"),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find("Subject: C = FR, CN = www.example.com"), std::string::npos) << text;
        EXPECT_NE(
            text.find(std::string("Not After : Dec 31 23:59:59 ") + std::string(day).substr(0, 4) + " GMT"),
            std::string::npos)
            << text;
        // The row shows the facts of the stored certificate.
        std::string list = get("/certificates");
        EXPECT_NE(list.find("data-label=\"SAN\">www.example.com<BR/>192.0.2.7</TD>"), std::string::npos)
            << list;
    }
}

TEST_F(KeysTest, TheSigningRequestCarriesTheNames) {
    make_key("req");
    start(
        "<pkeys><pkey><name>req</name><file>req.key</file></pkey></pkeys>"
        "<csr><pkey>req</pkey><commonname>a.example b.example 10.0.0.1</commonname></csr>");
    std::string page = get("/certificates/csr/edit/csrdata");
    std::string pem =
        between(page, "-----BEGIN CERTIFICATE REQUEST-----", "-----END CERTIFICATE REQUEST-----");
    ASSERT_FALSE(pem.empty()) << page;
    ASSERT_TRUE(write_file(store_ + "req.csr", "-----BEGIN CERTIFICATE REQUEST-----" + pem +
                                                   "-----END CERTIFICATE REQUEST-----\n"));
    std::string text = openssl("req -in req.csr -verify -noout -text");
    EXPECT_NE(text.find("verify OK"), std::string::npos) << text;
    EXPECT_NE(text.find("DNS:a.example, DNS:b.example, IP Address:10.0.0.1"), std::string::npos) << text;
    // Without a name or an address the request is empty.
    reset_conf(replace_all(conf_, "a.example b.example 10.0.0.1", ""));
    page = get("/certificates/csr/edit/csrdata");
    EXPECT_EQ(page.find("BEGIN CERTIFICATE REQUEST"), std::string::npos);
}

TEST_F(KeysTest, WithoutKeysTheCertificatePagesSendToNokeys) {
    start("");
    EXPECT_EQ(status(auth() + url(kCert)), "302");
    EXPECT_EQ(head_of(auth() + url(kCert)).find("Location: /certificates/nokeys"),
              head_of(auth() + url(kCert)).find("Location: "));
    EXPECT_NE(head_of(auth() + url("/certificates/csr/edit")).find("Location: /certificates/nokeys"),
              std::string::npos);
    // The host's certificate choice without certificates leads to the store.
    std::string host = get("/hosts/host@0/edit");
    EXPECT_NE(host.find("<SPAN CLASS=\"wsslcert_none\">No declared certificates. <A "
                        "HREF=\"/certificates/certs/cert@0/edit\">Click here to create one.</A></SPAN>"),
              std::string::npos)
        << host;
}

TEST_F(KeysTest, CertificateRenamesFollowHostsAndTheConsoleAndInUseOnesStay) {
    make_key("k");
    start(
        "<pkeys><pkey><name>k</name><file>k.key</file></pkey></pkeys>"
        "<certs><cert><name>shared</name><pkey>k</pkey><file>x.crt</file></cert>"
        "<cert><name>acme-only</name><pkey>k</pkey></cert></certs>",
        "<host><port>1</port><certificatetype>store</certificatetype><certificate>shared</certificate></host>"
        "<host><port>2</port><certificatetype>acme</certificatetype><certificate>acme-only</certificate></"
        "host>",
        "<certificate>shared</certificate>");
    std::string list = get("/certificates");
    EXPECT_EQ(list.find("NAME=\"/certificates/certs/cert@0/cert@0.bdel\""), std::string::npos) << list;
    // A host of type acme does not keep the certificate from being deleted.
    EXPECT_NE(list.find("NAME=\"/certificates/certs/cert@1/cert@1.bdel\""), std::string::npos) << list;
    auto before = flatten_conf(conf_path());
    std::string edit = "/certificates/certs/cert@0/edit";
    EXPECT_EQ(post_form(edit, {{edit + "/name", "new"}, {"OK", ""}}).substr(0, 3), "302");
    auto d = diff_conf(before, flatten_conf(conf_path()));
    std::vector<std::string> changed = {"root/certificates/certs/cert/name=shared->new",
                                        "root/console/certificate=shared->new",
                                        "root/server/host/certificate=shared->new"};
    EXPECT_EQ(d.changed, changed) << describe(d);
    // The rename has no type filter: the acme host's value follows too.
    edit = "/certificates/certs/cert@1/edit";
    EXPECT_EQ(post_form(edit, {{edit + "/name", "renamed"}, {"OK", ""}}).substr(0, 3), "302");
    EXPECT_EQ(file_of("root/server/host@1/certificate"), "renamed");
    before = flatten_conf(conf_path());
    post_form("/certificates/certs/cert@0/del", {{"OK", ""}});
    EXPECT_EQ(flatten_conf(conf_path()), before) << "a certificate in use is not deleted";
}

TEST_F(KeysTest, CountriesAreOfferedInOrder) {
    make_key("k");
    start("<pkeys><pkey><name>k</name><file>k.key</file></pkey></pkeys>");
    std::string page = get(kCert);
    std::string select =
        between(page, "NAME=\"/certificates/certs/cert@0/edit/$type/1Pane/$country\"", "</SELECT>");
    EXPECT_EQ(select.find("<OPTION"), select.find("<OPTION VALUE=\"AD\""));
    EXPECT_NE(select.find("VALUE=\"AN\""), std::string::npos);
    EXPECT_EQ(select.find("VALUE=\"ME\""), std::string::npos);
    EXPECT_EQ(select.rfind("<OPTION"), select.find("<OPTION VALUE=\"ZW\""));
    size_t count = 0;
    for (size_t at = select.find("<OPTION"); at != std::string::npos; at = select.find("<OPTION", at + 1)) {
        ++count;
    }
    EXPECT_EQ(count, 241u);
}

TEST(CertificateEnd, TheFourDigitYearIsKept) {
    EXPECT_EQ(keldon_console_cert_not_after("2049-12-31"), "20491231235959Z");
    EXPECT_EQ(keldon_console_cert_not_after("2099-12-31"), "20991231235959Z");
}

}  // namespace
