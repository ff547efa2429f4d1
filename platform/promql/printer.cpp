/*
 * Turns an expression tree back into text by one recursive walk. Printer::node picks a form by
 * node kind, appends straight to the caller's string and calls itself for the children, so the
 * pieces come out in reading order. Selectors are the exception: with two or more matchers to
 * show, these are first rendered into scratch space, sorted, then copied out. Parts that hold
 * their default, such as a zero offset, are left out, which gives equal trees one spelling. No
 * parentheses are added for precedence; grouping comes from the Paren nodes in the tree.
 */
#include "platform/promql/printer.h"

#include <algorithm>
#include <cstddef>
#include <memory_resource>
#include <string_view>
#include <vector>

#include "platform/promql/functions.h"
#include "platform/promql/number.h"
#include "platform/promql/quote.h"

namespace platform::promql {
namespace {

void appendJoined(std::string& out, const LabelList& labels) {
    for (std::size_t i = 0; i < labels.size(); ++i) {
        if (i > 0) out.append(", ");
        out.append(labels[i]);
    }
}

class Printer {
public:
    explicit Printer(std::string& out) : out_(out) {}

    // Binary and unary operands are written bare, so (a + b) * c keeps its meaning only if a Paren
    // node wraps the sum. Code that builds or rearranges a tree must insert that node itself, or
    // the text will read back with another grouping.
    void node(const Node& n) {
        switch (n.kind()) {
            case NodeKind::VectorSelector: {
                const auto& v = n.as<VectorSelector>();
                selector(v.metricName, v.matchers);
                offset(v.offset);
                return;
            }
            case NodeKind::RangeSelector: {
                const auto& r = n.as<RangeSelector>();
                selector(r.metricName, r.matchers);
                out_.push_back('[');
                appendDuration(out_, r.range);
                out_.push_back(']');
                // The offset follows the closing bracket, as PromQL wants it: x[5m] offset 1h. A
                // subquery below does the same.
                offset(r.offset);
                return;
            }
            case NodeKind::Aggregation: return aggregation(n.as<Aggregation>());
            case NodeKind::Binary: return binary(n.as<Binary>());
            case NodeKind::Call: {
                const auto& c = n.as<Call>();
                out_.append(c.func->name);
                out_.push_back('(');
                for (std::size_t i = 0; i < c.args.size(); ++i) {
                    if (i > 0) out_.append(", ");
                    node(*c.args[i]);
                }
                out_.push_back(')');
                return;
            }
            case NodeKind::Unary: {
                const auto& u = n.as<Unary>();
                // An index, not a pointer, because rendering the operand can make the string
                // reallocate. The string may already hold other text, so the test below looks at
                // mark + 1 and not at the start of the string. For a plus over +Inf with mark 0,
                // the text is "++Inf", position 1 is '+', and erasing position 0 leaves "+Inf".
                const auto mark = out_.size();
                out_.push_back(u.minus ? '-' : '+');
                node(*u.operand);
                // A unary plus changes no value. In front of an operand that
                // itself begins with "+" (a +Inf leading it) it is left out:
                // written, it would read back as a second unary plus and grow
                // by one on every round trip.
                if (!u.minus && out_.size() > mark + 1 && out_[mark + 1] == '+') out_.erase(mark, 1);
                return;
            }
            case NodeKind::Paren:
                out_.push_back('(');
                node(*n.as<Paren>().inner);
                out_.push_back(')');
                return;
            case NodeKind::Subquery: {
                const auto& s = n.as<Subquery>();
                node(*s.inner);
                out_.push_back('[');
                appendDuration(out_, s.range);
                out_.push_back(':');
                // A step of 0 stands for one not given and prints as [1h:]. The colon is written
                // in either case, since without it the text would be a range selector.
                if (s.step != 0) appendDuration(out_, s.step);
                out_.push_back(']');
                offset(s.offset);
                return;
            }
            case NodeKind::Number: return appendNumber(out_, n.as<NumberLiteral>().value);
            case NodeKind::String: return appendQuoted(out_, n.as<StringLiteral>().value);
        }
    }

private:
    void offset(Duration d) {
        if (d == 0) return;
        out_.append(" offset ");
        appendDuration(out_, d);
    }

    template <class Str>
    void matcher(Str& out, const LabelMatcher& m) {
        out.append(m.name);
        out.append(matchOperator(m.kind));
        appendQuoted(out, m.value);
    }

    // Matchers print sorted by their rendered text, so equal selectors read
    // the same whatever order they were written in.
    void selector(std::string_view metricName, const MatcherList& matchers) {
        // The name is written in front, so its matcher must not show again between the braces: up
        // with job="api" gives up{job="api"}. With an empty name nameMatcher stays null and a
        // __name__ matcher prints like the others.
        out_.append(metricName);
        const LabelMatcher* nameMatcher = nullptr;
        if (!metricName.empty()) {
            // The matcher that stands for the written metric name is the last
            // one named __name__; the parser refuses others beside a name.
            for (auto it = matchers.rbegin(); it != matchers.rend(); ++it) {
                if (it->name == "__name__" && it->kind == MatchKind::Equal && it->value == metricName) {
                    nameMatcher = &*it;
                    break;
                }
            }
        }
        // The name matcher is recognised by address, not by content, so exactly one element is
        // skipped even if another has the same text. With nothing left to show the braces are
        // dropped too, and the result is just up.
        std::size_t count = 0;
        for (const auto& m : matchers)
            if (&m != nameMatcher) ++count;
        if (count == 0) return;
        out_.push_back('{');
        // A single matcher needs no sorting and goes directly to the output.
        if (count == 1) {
            for (const auto& m : matchers)
                if (&m != nameMatcher) matcher(out_, m);
        } else {
            // clear() keeps the capacity, so later selectors reuse the space of earlier ones.
            // Sharing it across the whole tree works because this method never calls node, so no
            // second selector can start while the scratch is in use.
            scratch_.clear();
            spans_.clear();
            for (const auto& m : matchers) {
                if (&m == nameMatcher) continue;
                std::size_t start = scratch_.size();
                matcher(scratch_, m);
                // Spans hold offsets because scratch_ may move while it grows. The view over it is
                // taken only after the last matcher has been written.
                spans_.emplace_back(start, scratch_.size() - start);
            }
            std::string_view all(scratch_.data(), scratch_.size());
            // The order is by the bytes of the whole rendered matcher, so {job="b",env="a"} prints
            // as {env="a",job="b"}. Equal texts may swap places without changing the output, so an
            // unstable sort is enough.
            std::sort(spans_.begin(), spans_.end(), [all](const auto& a, const auto& b) {
                return all.substr(a.first, a.second) < all.substr(b.first, b.second);
            });
            for (std::size_t i = 0; i < spans_.size(); ++i) {
                if (i > 0) out_.push_back(',');
                out_.append(all.substr(spans_[i].first, spans_[i].second));
            }
        }
        out_.push_back('}');
    }

    void aggregation(const Aggregation& a) {
        out_.append(aggregateName(a.op));
        // An empty without() is kept because it means something else than no clause: it groups by
        // all labels, while plain sum(x) groups by none. An empty by list equals no clause and is
        // dropped.
        if (a.without) {
            out_.append(" without(");
            appendJoined(out_, a.grouping);
            out_.append(") ");
        } else if (!a.grouping.empty()) {
            out_.append(" by(");
            appendJoined(out_, a.grouping);
            out_.append(") ");
        }
        out_.push_back('(');
        if (a.param != nullptr) {
            node(*a.param);
            out_.append(", ");
        }
        node(*a.expr);
        out_.push_back(')');
    }

    void binary(const Binary& b) {
        node(*b.lhs);
        out_.push_back(' ');
        out_.append(binaryOperator(b.op));
        if (b.returnBool) out_.append(" bool");
        const auto& m = b.matching;
        // An empty ignoring() on its own is the default matching and is not printed. An empty on()
        // is, since it matches on no labels at all. With group_left or group_right the clause is
        // printed even when empty, because the grammar accepts those only after on or ignoring.
        if (b.hasMatching && (!m.matchingLabels.empty() || m.on || m.card == Cardinality::ManyToOne ||
                              m.card == Cardinality::OneToMany)) {
            out_.append(m.on ? " on(" : " ignoring(");
            appendJoined(out_, m.matchingLabels);
            out_.push_back(')');
            if (m.card == Cardinality::ManyToOne || m.card == Cardinality::OneToMany) {
                out_.append(m.card == Cardinality::ManyToOne ? " group_left(" : " group_right(");
                // The parentheses are written even for an empty list. Otherwise a right-hand side
                // that begins with "(" would be read as the label list.
                appendJoined(out_, m.include);
                out_.push_back(')');
            }
        }
        out_.push_back(' ');
        node(*b.rhs);
    }

    std::string& out_;
    // Sorting space for one selector's matchers; the heap is used only when
    // the stack block runs out.
    alignas(std::max_align_t) std::byte stack_[2048];
    // The order of these members matters: the resource must be built after the block it hands out
    // and before the string and vector that draw on it, and destroyed after them.
    std::pmr::monotonic_buffer_resource scratchMemory_{stack_, sizeof stack_};
    std::pmr::string scratch_{&scratchMemory_};
    std::pmr::vector<std::pair<std::size_t, std::size_t>> spans_{&scratchMemory_};
};

}  // namespace

void renderTo(std::string& out, const Node& node) {
    // One Printer serves the whole walk, so its 2048-byte block is on the stack once and not once
    // per tree level.
    Printer p(out);
    p.node(node);
}

std::string render(const Node& node) {
    std::string out;
    renderTo(out, node);
    return out;
}

}  // namespace platform::promql
