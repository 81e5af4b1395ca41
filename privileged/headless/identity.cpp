/*
 * Compiles requirement text and checks simulated signatures against it. The text passes through a
 * tokenizer and a recursive-descent parser and becomes a tree of nodes, which is then evaluated
 * against one signature at a time. code_identity keeps its guests by audit token under one mutex
 * and hands out copies, so a caller first obtains the code for a token, compiles a requirement
 * separately, and then checks one against the other. satisfies does the compile and the check in
 * one call and does not touch the guest table. Text that does not compile yields a null tree,
 * which callers must test before evaluating.
 */
#include "privileged/headless/identity.h"

#include <cstdlib>
#include <optional>

namespace keldon::privileged::headless {

// ---- the requirement language -------------------------------------------------------------

class requirement_expression {
public:
    // The kind decides which other fields count: identifier uses value, the two certificate kinds
    // use slot and key (cert_equals also value), and the last three use operands.
    enum class op {
        always,
        never,
        anchor_apple,
        anchor_apple_generic,
        identifier,
        cert_exists,
        cert_equals,
        negation,
        conjunction,
        disjunction
    };
    op kind = op::always;
    std::string value;  // the identifier, or the value a certificate's key must equal
    std::string key;    // the certificate's key
    long slot = 0;      // the certificate's position; negative counts from the end (-1 the root)
    // The parser puts exactly one operand under a negation and at least two under a conjunction or
    // disjunction, none of them null; holds relies on this and does not check.
    std::vector<std::unique_ptr<requirement_expression>> operands;

    // Evaluates the tree recursively against the signature's fields. It looks at neither is_signed
    // nor intact, so callers test those themselves; "always" holds even for an unsigned signature
    // here.
    bool holds(const signature& s) const {
        switch (kind) {
            case op::always:
                return true;
            case op::never:
                return false;
            case op::anchor_apple:
                return s.apple_own;
            case op::anchor_apple_generic:
                // The platform maker's own code satisfies the generic anchor too, while
                // developers' code does not satisfy the plain "anchor apple" above.
                return s.apple_generic || s.apple_own;
            case op::identifier:
                return s.identifier == value;
            case op::cert_exists:
            case op::cert_equals: {
                long n = static_cast<long>(s.chain.size());
                // With a chain of three, slot -1 becomes 2 (the root) and slot -3 becomes 0 (the
                // leaf), while -4 becomes -1 and is refused by the range check. An empty chain has
                // no valid position at all.
                long at = slot < 0 ? n + slot : slot;
                if (at < 0 || at >= n) {
                    return false;
                }
                auto found = s.chain[static_cast<size_t>(at)].values.find(key);
                if (found == s.chain[static_cast<size_t>(at)].values.end()) {
                    return false;
                }
                // The key is known to be present by now, so "exists" is already answered; only
                // cert_equals goes on to compare the value.
                return kind == op::cert_exists || found->second == value;
            }
            case op::negation:
                // A certificate or key that is absent makes the inner match false, so its negation
                // holds: "! certificate 5[subject.CN] exists" is true for a chain of three.
                return !operands[0]->holds(s);
            case op::conjunction:
                for (const auto& e : operands) {
                    if (!e->holds(s)) {
                        return false;
                    }
                }
                return true;
            case op::disjunction:
                for (const auto& e : operands) {
                    if (e->holds(s)) {
                        return true;
                    }
                }
                return false;
        }
        return false;
    }
};

namespace {

using expression = std::unique_ptr<requirement_expression>;

struct token {
    // Quoted text has a kind of its own so that it can never act as a keyword or operator: "or" in
    // quotes is a value, or without quotes joins two parts.
    enum class kind { word, quoted, punct, end } type = kind::end;
    std::string text;
};

// The dot keeps a key such as subject.OU in one word, and the minus does the same for a slot such
// as -1.
bool word_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-' || c == '$';
}

// Splits the text into words, quoted values and punctuation; false on a stray character,
// an open comment or an open quote.
bool tokenize(const std::string& text, std::vector<token>* out) {
    for (size_t i = 0; i < text.size();) {
        char c = text[i];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            ++i;
        } else if (text.compare(i, 2, "/*") == 0) {
            size_t end = text.find("*/", i + 2);
            if (end == std::string::npos) {
                return false;
            }
            i = end + 2;
        } else if (c == '"') {
            std::string value;
            for (++i; i < text.size() && text[i] != '"'; ++i) {
                // A backslash makes the next character literal, so an escaped quote does not end
                // the value. The escape pair a\"b inside quotes yields a"b.
                if (text[i] == '\\' && i + 1 < text.size()) {
                    ++i;
                }
                value.push_back(text[i]);
            }
            if (i >= text.size()) {
                return false;
            }
            ++i;
            out->push_back({token::kind::quoted, value});
        } else if (c == '(' || c == ')' || c == '[' || c == ']' || c == '!' || c == '=') {
            out->push_back({token::kind::punct, std::string(1, c)});
            ++i;
        } else if (word_char(c)) {
            size_t start = i;
            while (i < text.size() && word_char(text[i])) {
                ++i;
            }
            out->push_back({token::kind::word, text.substr(start, i - start)});
        } else {
            return false;
        }
    }
    // The closing end token is what lets the parser look at the current token without a bounds
    // check.
    out->push_back({token::kind::end, ""});
    return true;
}

// Recursive descent over the tokens, one method per binding strength: disjunction calls
// conjunction, which calls unary, which calls primary. A null expression means a syntax error and
// is passed straight up; there is no backtracking, so tokens already taken stay taken.
class parser {
public:
    explicit parser(std::vector<token> tokens) : tokens_(std::move(tokens)) {}

    // The end token must follow the expression. "always always" parses its first word correctly
    // but is rejected because a second one is left over.
    expression requirement() {
        expression e = disjunction();
        return e != nullptr && peek().type == token::kind::end ? std::move(e) : nullptr;
    }

private:
    const token& peek() const { return tokens_[at_]; }
    bool is_word(const char* w) const { return peek().type == token::kind::word && peek().text == w; }
    bool is_punct(const char* p) const { return peek().type == token::kind::punct && peek().text == p; }
    // Returns a copy and stays on the last token once it is reached, so at_ never leaves the
    // vector.
    token next() { return tokens_[at_ < tokens_.size() - 1 ? at_++ : at_]; }

    static expression make(requirement_expression::op kind) {
        auto e = std::make_unique<requirement_expression>();
        e->kind = kind;
        return e;
    }

    // Parses one or more parts separated by the given word, where part is the next tighter level.
    // A lone part is returned as it is, without a node around it. For "never and never or always"
    // the "or" level gets the conjunction of the first two as one operand and "always" as the
    // other, so the whole holds.
    expression joined(requirement_expression::op kind, const char* word, expression (parser::*part)()) {
        expression first = (this->*part)();
        if (first == nullptr || !is_word(word)) {
            return first;
        }
        expression all = make(kind);
        all->operands.push_back(std::move(first));
        while (is_word(word)) {
            next();
            expression more = (this->*part)();
            if (more == nullptr) {
                return nullptr;
            }
            all->operands.push_back(std::move(more));
        }
        return all;
    }

    expression disjunction() {
        return joined(requirement_expression::op::disjunction, "or", &parser::conjunction);
    }
    expression conjunction() {
        return joined(requirement_expression::op::conjunction, "and", &parser::unary);
    }

    // Negation takes the nearest unary only: "! always or always" reads as (! always) or always
    // and holds. Parentheses start again at the loosest level, which is how they override the
    // binding order.
    expression unary() {
        if (is_punct("!")) {
            next();
            expression inner = unary();
            if (inner == nullptr) {
                return nullptr;
            }
            expression e = make(requirement_expression::op::negation);
            e->operands.push_back(std::move(inner));
            return e;
        }
        if (is_punct("(")) {
            next();
            expression inner = disjunction();
            if (inner == nullptr || !is_punct(")")) {
                return nullptr;
            }
            next();
            return inner;
        }
        return primary();
    }

    // Any word is accepted, keywords included, so a bare "and" directly after "identifier" is
    // taken as the value and not as an operator.
    std::optional<std::string> value() {
        if (peek().type == token::kind::word || peek().type == token::kind::quoted) {
            return next().text;
        }
        return std::nullopt;
    }

    expression primary() {
        using op = requirement_expression::op;
        if (is_word("always") || is_word("never")) {
            // The word is read once and consumed in the same step; the test above has already
            // limited it to the two spellings.
            return make(next().text == "always" ? op::always : op::never);
        }
        if (is_word("anchor")) {
            next();
            if (!is_word("apple")) {
                return nullptr;
            }
            next();
            // "generic" is optional, so it is looked at after "apple" has been taken; any other
            // token is left for the caller, which may find an "and" there.
            if (is_word("generic")) {
                next();
                return make(op::anchor_apple_generic);
            }
            return make(op::anchor_apple);
        }
        if (is_word("identifier")) {
            next();
            if (is_punct("=")) {
                next();
            }
            std::optional<std::string> v = value();
            if (!v) {
                return nullptr;
            }
            expression e = make(op::identifier);
            e->value = *v;
            return e;
        }
        if (is_word("certificate") || is_word("cert")) {
            next();
            return certificate_match();
        }
        return nullptr;
    }

    // Reads a slot, a bracketed key and an optional test. For certificate leaf[subject.OU] = T1 it
    // yields slot 0, key subject.OU, kind cert_equals and value T1.
    expression certificate_match() {
        using op = requirement_expression::op;
        if (peek().type != token::kind::word) {
            return nullptr;
        }
        std::string slot = next().text;
        long position = 0;
        if (slot == "leaf") {
            position = 0;
        } else if (slot == "root" || slot == "anchor") {
            position = -1;
        } else {
            char* end = nullptr;
            position = std::strtol(slot.c_str(), &end, 10);
            // strtol stops at the first character it cannot use, so anything left over, as in "2x"
            // or a lone "-", makes the slot invalid.
            if (slot.empty() || *end != 0) {
                return nullptr;
            }
        }
        if (!is_punct("[")) {
            return nullptr;
        }
        next();
        if (peek().type != token::kind::word) {
            return nullptr;
        }
        std::string key = next().text;
        if (!is_punct("]")) {
            return nullptr;
        }
        next();
        // Presence is the default: a key followed by neither "exists" nor "=" is still an
        // existence match, and the token after it stays for the caller.
        expression e = make(op::cert_exists);
        e->key = key;
        e->slot = position;
        if (is_word("exists")) {
            next();
        } else if (is_punct("=")) {
            next();
            std::optional<std::string> v = value();
            if (!v) {
                return nullptr;
            }
            e->kind = op::cert_equals;
            e->value = *v;
        }
        return e;
    }

    std::vector<token> tokens_;
    size_t at_ = 0;
};

// Null for text that cannot be split or parsed, which includes empty text, as primary finds only
// the end token.
expression compile(const std::string& text) {
    std::vector<token> tokens;
    if (!tokenize(text, &tokens)) {
        return nullptr;
    }
    return parser(std::move(tokens)).requirement();
}

// The concrete type behind a SecCodeRef. It owns a copy of the guest, so replacing or removing the
// table's entry later does not change a code object already handed out.
struct code_object : sec_code {
    guest g;
};

// The concrete type behind a SecRequirementRef; one given out by code_identity has a tree that is
// not null.
struct requirement_object : sec_requirement {
    std::string text;
    expression tree;
};

}  // namespace

// The chain is built leaf first because slots index it directly: 0 is the leaf, 1 the
// intermediate, 2 or -1 the root. For team T1 the text "anchor apple generic and certificate
// leaf[subject.OU] = T1" holds, while "anchor apple" fails since apple_own stays false.
signature developer_signature(const std::string& identifier, const std::string& team) {
    signature s;
    s.is_signed = true;
    s.apple_generic = true;
    s.identifier = identifier;
    certificate leaf;
    leaf.values["subject.OU"] = team;
    leaf.values["field.1.2.840.113635.100.6.1.13"] = "";  // code signing for developers
    certificate intermediate;
    intermediate.values["field.1.2.840.113635.100.6.2.6"] = "";  // the developer programme's authority
    certificate root;
    root.values["subject.CN"] = "Apple Root CA";
    s.chain = {leaf, intermediate, root};
    return s;
}

// ---- guests -------------------------------------------------------------------------------

void code_identity::enter_guest(const audit_token& token, guest g) {
    std::lock_guard<std::mutex> hold(mutex_);
    guests_[token] = std::move(g);
}

void code_identity::remove_guest(const audit_token& token) {
    std::lock_guard<std::mutex> hold(mutex_);
    guests_.erase(token);
}

OSStatus code_identity::SecCodeCopyGuestWithAttributes(const SecCodeRef& host,
                                                       const guest_attributes& attributes, SecCSFlags,
                                                       SecCodeRef* out) {
    // Only a lookup by audit token without a host is supported; other forms are refused before the
    // table is read.
    if (host != nullptr || !attributes.audit || out == nullptr) {
        return errSecCSUnimplemented;
    }
    std::lock_guard<std::mutex> hold(mutex_);
    auto found = guests_.find(*attributes.audit);
    if (found == guests_.end()) {
        return errSecCSNoSuchCode;
    }
    auto code = std::make_shared<code_object>();
    code->g = found->second;
    *out = code;
    return errSecSuccess;
}

OSStatus code_identity::SecCodeCopyPath(const SecCodeRef& code, SecCSFlags, std::string* url) {
    // The cast gives null both for a null reference and for a code object of another type, and
    // both are answered as unknown code.
    auto* c = dynamic_cast<const code_object*>(code.get());
    if (c == nullptr || url == nullptr) {
        return errSecCSNoSuchCode;
    }
    *url = c->g.url;
    return errSecSuccess;
}

OSStatus code_identity::SecRequirementCreateWithString(const std::string& text, SecCSFlags,
                                                       SecRequirementRef* out) {
    auto r = std::make_shared<requirement_object>();
    r->text = text;
    r->tree = compile(text);
    // Compilation errors surface here, not at the later check, and *out is left untouched on
    // failure.
    if (r->tree == nullptr || out == nullptr) {
        return errSecCSReqInvalid;
    }
    *out = r;
    return errSecSuccess;
}

// The tests run from the most basic to the most specific and stop at the first failure: known
// code, signed, intact, then the requirement. A null requirement asks for the first three only.
// The details go to errors when the caller passes one; the status is returned either way.
OSStatus code_identity::SecCodeCheckValidityWithErrors(const SecCodeRef& code, SecCSFlags,
                                                       const SecRequirementRef& requirement,
                                                       error_ref* errors) {
    auto* c = dynamic_cast<const code_object*>(code.get());
    auto* r = dynamic_cast<const requirement_object*>(requirement.get());
    OSStatus status = errSecSuccess;
    std::string why;
    if (c == nullptr) {
        status = errSecCSNoSuchCode;
        why = "no such code";
    } else if (!c->g.code.is_signed) {
        status = errSecCSUnsigned;
        why = "code object is not signed at all";
    } else if (!c->g.code.intact) {
        status = errSecCSSignatureFailed;
        why = "invalid signature (code or signature have been modified)";
    } else if (r != nullptr && !r->tree->holds(c->g.code)) {
        status = errSecCSReqFailed;
        why = "failed to satisfy code requirement(s)";
    }
    if (status != errSecSuccess && errors != nullptr) {
        *errors = std::make_shared<error>(NSOSStatusErrorDomain, status, why);
    }
    return status;
}

// Requires a signed and intact code besides the requirement, so even "always" is false for an
// unsigned signature.
bool code_identity::satisfies(const signature& code, const std::string& requirement_text) {
    expression tree = compile(requirement_text);
    return tree != nullptr && code.is_signed && code.intact && tree->holds(code);
}

}  // namespace keldon::privileged::headless
