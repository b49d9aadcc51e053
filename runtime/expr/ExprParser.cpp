// Reading an expression's text into its tree: a recursive descent over the
// grammar of Expr.h, bounded in length and node count.
#include <strings.h>

#include <cctype>
#include <cstdlib>

#include "runtime/expr/ExprNode.h"

namespace {
using Node = Expr::Node;

// Each level of the grammar calls the next tighter one: or, and, comparison, sum, product, unary,
// primary. A null node means failure with the reason already in error_, and each level passes the
// null up without reading further.
class Parser {
  public:
    explicit Parser(const std::string &text) : text_(text) {}

    // The whole text has to be used up: whatever parseOr() leaves behind is an error, which is how
    // "a $ b" is rejected at the "$".
    std::unique_ptr<Node> parse(std::string &error) {
        std::unique_ptr<Node> root;
        skipSpace();
        if (at_ == text_.size()) fail("the expression is empty");
        else root = parseOr();
        skipSpace();
        if (error_.empty() && at_ < text_.size()) fail("unexpected \"" + tokenHere() + "\"");
        if (!error_.empty()) {
            error = error_;
            return nullptr;
        }
        return root;
    }

  private:
    // The first failure wins, so the callers that unwind after it cannot replace the reason or the
    // column. Columns count from 1: three blanks alone leave at_ at 3 and report column 4.
    void fail(const std::string &why) {
        if (error_.empty()) error_ = why + " at column " + std::to_string(at_ + 1);
    }
    std::string tokenHere() const { return text_.substr(at_, 1); }
    void skipSpace() {
        while (at_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[at_]))) ++at_;
    }
    // Matches a prefix, not a whole token, so a longer operator has to be tried before a shorter
    // one that begins it. Blanks are skipped even when nothing matches. at_ never exceeds the
    // text's size, which compare() needs in order not to throw.
    bool accept(const char *op) {
        skipSpace();
        const size_t n = std::char_traits<char>::length(op);
        if (text_.compare(at_, n, op) != 0) return false;
        at_ += n;
        return true;
    }
    // Counts every node, but parentheses make none. A chain such as 1 + 1 + 1 deepens the left
    // side of the tree without any nesting, so the depth limit does not see it and this count has
    // to bound it.
    std::unique_ptr<Node> make(Node::Kind kind) {
        if (++nodes_ > Expr::kMaxNodes) {
            fail("the expression has more than " + std::to_string(Expr::kMaxNodes) + " parts");
            return nullptr;
        }
        auto n = std::make_unique<Node>();
        n->kind = kind;
        return n;
    }
    std::unique_ptr<Node> binary(Node::Op op, std::unique_ptr<Node> l, std::unique_ptr<Node> r) {
        if (!l || !r) return nullptr;
        auto n = make(Node::BINARY);
        if (!n) return nullptr;
        n->op = op;
        n->left = std::move(l);
        n->right = std::move(r);
        return n;
    }

    // The loop makes operators of one level group to the left: a || b || c becomes (a || b) || c.
    std::unique_ptr<Node> parseOr() {
        auto left = parseAnd();
        while (left && accept("||")) left = binary(Node::OR, std::move(left), parseAnd());
        return left;
    }
    std::unique_ptr<Node> parseAnd() {
        auto left = parseCompare();
        while (left && accept("&&")) left = binary(Node::AND, std::move(left), parseCompare());
        return left;
    }
    // Takes at most one comparison. In "1 < 2 < 3" the second "<" stays unread, and parse()
    // reports it at column 7.
    std::unique_ptr<Node> parseCompare() {
        auto left = parseSum();
        if (!left) return nullptr;
        // Two-character operators first.
        static const struct {
            const char *text;
            Node::Op op;
        } ops[] = {{"==", Node::EQ}, {"!=", Node::NE}, {"<=", Node::LE},
                   {">=", Node::GE}, {"<", Node::LT},  {">", Node::GT}};
        for (const auto &o : ops)
            if (accept(o.text)) return binary(o.op, std::move(left), parseSum());
        return left;
    }
    // Grouping to the left matters here: 8 - 3 - 2 is (8 - 3) - 2 = 3, not 7.
    std::unique_ptr<Node> parseSum() {
        auto left = parseProduct();
        while (left) {
            if (accept("+")) left = binary(Node::ADD, std::move(left), parseProduct());
            else if (accept("-")) left = binary(Node::SUB, std::move(left), parseProduct());
            else break;
        }
        return left;
    }
    std::unique_ptr<Node> parseProduct() {
        auto left = parseUnary();
        while (left) {
            if (accept("*")) left = binary(Node::MUL, std::move(left), parseUnary());
            else if (accept("/")) left = binary(Node::DIV, std::move(left), parseUnary());
            else break;
        }
        return left;
    }
    // A sign binds tighter than any binary operator, so !a == b reads as (!a) == b.
    std::unique_ptr<Node> parseUnary() {
        // Lives until the call returns, so depth_ counts the parseUnary() calls in progress.
        // Parentheses come back here through parseOr(), so they count too. With a limit of 64 the
        // innermost operand takes a level itself, and 63 pairs of parentheses fit around a number.
        Nesting nest(*this);
        if (!nest.ok) return nullptr;
        skipSpace();
        // "!=" is not a negation.
        const bool isNot = at_ < text_.size() && text_[at_] == '!' &&
                           (at_ + 1 == text_.size() || text_[at_ + 1] != '=');
        if (isNot || accept("-")) {
            // accept() has already stepped over a "-", while the "!" was only looked at.
            if (isNot) ++at_;
            auto n = make(isNot ? Node::NOT : Node::NEGATE);
            if (!n) return nullptr;
            n->left = parseUnary();
            return n->left ? std::move(n) : nullptr;
        }
        return parsePrimary();
    }
    std::unique_ptr<Node> parsePrimary() {
        skipSpace();
        if (at_ == text_.size()) {
            fail("the expression ends too soon");
            return nullptr;
        }
        const char c = text_[at_];
        if (c == '(') {
            ++at_;
            auto inner = parseOr();
            // A null inner has set its own error, so only a complete inner expression is checked
            // for its ")".
            if (inner && !accept(")")) {
                fail("\")\" is missing");
                return nullptr;
            }
            return inner;
        }
        if (c == '"') return parseText();
        if (std::isdigit(static_cast<unsigned char>(c)) || c == '.') return parseNumber();
        if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') return parseWord();
        fail("unexpected \"" + tokenHere() + "\"");
        return nullptr;
    }
    std::unique_ptr<Node> parseText() {
        // There are no escapes: the next quote ends the text, so a text cannot contain one. On
        // failure at_ stays on the opening quote, and the column points there.
        const size_t close = text_.find('"', at_ + 1);
        if (close == std::string::npos) {
            fail("the text is not closed");
            return nullptr;
        }
        auto n = make(Node::LITERAL);
        if (!n) return nullptr;
        n->value = ExprValue::of(text_.substr(at_ + 1, close - at_ - 1));
        at_ = close + 1;
        return n;
    }
    std::unique_ptr<Node> parseNumber() {
        const char *begin = text_.c_str() + at_;
        char *end = nullptr;
        // strtod takes the longest number it knows, so "1e5" arrives whole and is refused below
        // instead of being split into 1 and a word. For "1.2.3" it stops after 1.2, and the rest
        // is left for parse() to refuse.
        const double v = std::strtod(begin, &end);
        // No exponents or hexadecimal forms: digits and one point.
        size_t length = static_cast<size_t>(end - begin);
        const std::string digits(begin, length);
        if (length == 0 || digits.find_first_not_of("0123456789.") != std::string::npos ||
            digits == ".") {
            fail("\"" + tokenHere() + "\" is not a number");
            return nullptr;
        }
        auto n = make(Node::LITERAL);
        if (!n) return nullptr;
        n->value = ExprValue::of(v);
        at_ += length;
        return n;
    }
    std::unique_ptr<Node> parseWord() {
        size_t end = at_;
        while (end < text_.size() &&
               (std::isalnum(static_cast<unsigned char>(text_[end])) || text_[end] == '_'))
            ++end;
        const std::string word = text_.substr(at_, end - at_);
        at_ = end;
        auto n = make(Node::LITERAL);
        if (!n) return nullptr;
        const char *w = word.c_str();
        // These words are truth values in any case, so an attribute with such a name cannot be
        // reached. Other words become attributes unchecked, because the names are looked up only
        // at evaluation.
        if (strcasecmp(w, "T") == 0 || strcasecmp(w, "TRUE") == 0) {
            n->value = ExprValue::of(true);
        } else if (strcasecmp(w, "F") == 0 || strcasecmp(w, "FALSE") == 0) {
            n->value = ExprValue::of(false);
        } else {
            n->kind = Node::ATTRIBUTE;
            n->name = word;
        }
        return n;
    }

    // Each nesting of parentheses or unary operators goes one level down.
    struct Nesting {
        // The level is counted even when it is one too many, because the destructor takes it back
        // in either case.
        explicit Nesting(Parser &p) : parser(p), ok(++p.depth_ <= Expr::kMaxDepth) {
            if (!ok) p.fail("the expression nests deeper than " + std::to_string(Expr::kMaxDepth));
        }
        ~Nesting() { --parser.depth_; }
        Parser &parser;
        bool ok;
    };

    // A reference, not a copy: the text has to outlive the parser.
    const std::string &text_;
    size_t at_ = 0;
    int depth_ = 0;
    int nodes_ = 0;
    std::string error_;
};
}  // namespace

// An empty error together with a tree means success; null comes with a reason. The length is
// checked before any parsing starts, and the Expr takes over the tree.
std::unique_ptr<Expr> Expr::parse(const std::string &text, std::string &error) {
    error.clear();
    if (text.size() > kMaxLength) {
        error = "the expression is longer than " + std::to_string(kMaxLength) + " characters";
        return nullptr;
    }
    Parser parser(text);
    std::unique_ptr<Node> root = parser.parse(error);
    if (!root) return nullptr;
    return std::unique_ptr<Expr>(new Expr(std::move(root)));
}
