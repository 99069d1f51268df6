// The echo of a configuration file into the log, with every secret value masked. The text is
// cut by the XML reader's own lexer, which reports where each token lies; the masking works
// on those positions.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "lib_filelex.h"
#include "lib_util.h"
#include "vx_config_parser.h"
#include "vx_log.h"
#include "vx_memory.h"

namespace
{

constexpr size_t ECHO_PIECE = 1023;

constexpr std::string_view SECRET_WORDS[] = {"password", "passwd", "passphrase", "secret"};

bool containsSecretWord(std::string_view text)
{
    for (std::string_view word : SECRET_WORDS) {
        if (findIgnoreCase(text, word) != std::string_view::npos) {
            return true;
        }
    }
    return false;
}

// Collects the value spans to mask. Every tag is looked at, also inside comments, so that a
// commented-out password is masked as well.
class SecretScanner
{
  public:
    explicit SecretScanner(std::string_view text) : text_(text), shown_(text.size())
    {
    }
    ~SecretScanner()
    {
        free(spans_);
    }
    SecretScanner(const SecretScanner &) = delete;
    SecretScanner &operator=(const SecretScanner &) = delete;

    bool scan()
    {
        // No token is longer than the text, so the lexer never stops at its length limit.
        VxMalloced<char> token(static_cast<char *>(malloc(text_.size() + 1)));
        if (!token || text_.size() >= INT_MAX) {
            return false;
        }
        const auto maxLength = static_cast<int>(text_.size());
        size_t from = 0;
        for (;;) {
            VxOwned<Lexer, lexDestroy> lexer(
                    lexCreateText(text_.data() + from, text_.size() - from));
            if (!lexer) {
                return false;
            }
            while (lexFile(lexer.get(), token.get(), maxLength) != nullptr) {
                if (!step(at(from, lexGetSpan(lexer.get())))) {
                    return false;
                }
            }
            LexSpan last = at(from, lexGetSpan(lexer.get()));
            if (lexGetError(lexer.get()) != 0) {
                return false;
            }
            if (last.open == 0) {
                // The lexer stops at a 0x00 or 0xFF byte outside quotes: nothing after it was
                // scanned, so nothing after it is echoed.
                size_t stop = text_.find_first_of(std::string_view("\0\xff", 2), last.end);
                shown_ = stop == std::string_view::npos ? text_.size() : stop;
                break;
            }
            // The lexer ends quoted text at a 0x00 or 0xFF byte as well; the echo reads on to
            // the closing quote, so that the text after such a byte is scanned too.
            size_t close = text_.find('"', last.end);
            last.end = close == std::string_view::npos ? text_.size() : close;
            last.open = close == std::string_view::npos ? 1 : 0;
            if ((last.open != 0 && !mask(last)) || !step(last)) {
                return false;
            }
            if (last.open != 0) {
                break;
            }
            from = close + 1;
        }
        return endTag();
    }

    // The masked copy of the text (malloc'd), each secret replaced by eight stars and the
    // line breaks it held, so that the lines of the echo stay those of the file.
    char *masked(size_t *length) const
    {
        size_t capacity = text_.size() + 8 * count_ + 1;
        auto *out = static_cast<char *>(malloc(capacity));
        if (out == nullptr) {
            return nullptr;
        }
        size_t at = 0;
        size_t from = 0;
        for (size_t i = 0; i < count_; ++i) {
            LexSpan r = spans_[i];
            if (r.start < from) {
                r.start = from;
            }
            if (r.end <= r.start) {
                continue;
            }
            memcpy(out + at, text_.data() + from, r.start - from);
            at += r.start - from;
            memcpy(out + at, "********", 8);
            at += 8;
            for (size_t k = r.start; k < r.end; ++k) {
                if (text_[k] == '\n' || text_[k] == '\r') {
                    out[at++] = text_[k];
                }
            }
            from = r.end;
        }
        if (from < shown_) {
            memcpy(out + at, text_.data() + from, shown_ - from);
            at += shown_ - from;
        }
        out[at] = '\0';
        *length = at;
        return out;
    }

  private:
    struct Attribute {
        LexSpan name;
        LexSpan value;
    };

    // A span of a lexer that started at `from`, as an offset into the whole text.
    static LexSpan at(size_t from, LexSpan span)
    {
        span.start += from;
        span.end += from;
        return span;
    }

    std::string_view view(const LexSpan &t) const
    {
        return text_.substr(t.start, t.end - t.start);
    }

    bool isPunct(const LexSpan &t, char c) const
    {
        return t.quoted == 0 && t.end == t.start + 1 && text_[t.start] == c;
    }

    bool endsTag(const LexSpan &t) const
    {
        return isPunct(t, '>') || isPunct(t, '/') || isPunct(t, '<');
    }

    // One token through the tag states.
    bool step(const LexSpan &t)
    {
        switch (state_) {
        case State::Outside:
            if (isPunct(t, '<')) {
                state_ = State::ElementName;
            }
            break;
        case State::ElementName:
            if (!isPunct(t, '<')) {
                startTag(t);
                state_ = State::InTag;
            }
            break;
        case State::InTag:
        case State::Equals:
            if (endsTag(t)) {
                if (!endTag()) {
                    return false;
                }
                state_ = isPunct(t, '<') ? State::ElementName : State::Outside;
            } else if (isPunct(t, '=')) {
                if (state_ == State::Equals) {
                    state_ = State::Value;
                }
            } else {
                attrName_ = t;
                state_ = State::Equals;
            }
            break;
        case State::Value:
            if (!addAttribute(attrName_, t)) {
                return false;
            }
            state_ = State::InTag;
            break;
        }
        return true;
    }

    void startTag(const LexSpan &name)
    {
        element_ = name;
        inTag_ = true;
        attrCount_ = 0;
        overflow_ = false;
    }

    bool addAttribute(const LexSpan &name, const LexSpan &value)
    {
        if (containsSecretWord(view(name))) {
            return mask(value);
        }
        if (attrCount_ < MAX_ATTRIBUTES) {
            attrs_[attrCount_++] = {name, value};
        } else {
            overflow_ = true;
        }
        return true;
    }

    // A Property whose Name holds a secret word has its Value masked.
    bool endTag()
    {
        if (!inTag_) {
            return true;
        }
        inTag_ = false;
        if (!equalsIgnoreCase(view(element_), "Property")) {
            return true;
        }
        bool secret = overflow_;
        for (size_t i = 0; i < attrCount_; ++i) {
            if (equalsIgnoreCase(view(attrs_[i].name), "Name") &&
                containsSecretWord(view(attrs_[i].value))) {
                secret = true;
            }
        }
        for (size_t i = 0; secret && i < attrCount_; ++i) {
            if (!equalsIgnoreCase(view(attrs_[i].name), "Name") && !mask(attrs_[i].value)) {
                return false;
            }
        }
        return true;
    }

    bool mask(const LexSpan &t)
    {
        if (count_ == capacity_) {
            size_t capacity = capacity_ == 0 ? 16 : capacity_ * 2;
            auto *grown = static_cast<LexSpan *>(realloc(spans_, capacity * sizeof(LexSpan)));
            if (grown == nullptr) {
                return false;
            }
            spans_ = grown;
            capacity_ = capacity;
        }
        // Tokens come in file order; a Value masked at its tag's end may precede the last one.
        size_t i = count_;
        while (i > 0 && spans_[i - 1].start > t.start) {
            spans_[i] = spans_[i - 1];
            --i;
        }
        spans_[i] = t;
        ++count_;
        return true;
    }

    enum class State {
        Outside,
        ElementName,
        InTag,
        Equals,
        Value
    };

    static constexpr size_t MAX_ATTRIBUTES = 32;
    std::string_view text_;
    size_t shown_; // the echo ends here: where the scan ended
    LexSpan *spans_ = nullptr;
    size_t count_ = 0;
    size_t capacity_ = 0;
    State state_ = State::Outside;
    LexSpan element_{};
    LexSpan attrName_{};
    bool inTag_ = false;
    Attribute attrs_[MAX_ATTRIBUTES]{};
    size_t attrCount_ = 0;
    bool overflow_ = false; // more attributes than kept: a Property then masks them all
};

void echoLine(const char *line, size_t length)
{
    // Pieces of at most 1023 characters; tabs read as blanks (the log writer escapes the rest).
    do {
        size_t piece = length < ECHO_PIECE ? length : ECHO_PIECE;
        char raw[ECHO_PIECE + 1];
        for (size_t i = 0; i < piece; ++i) {
            raw[i] = line[i] == '\t' ? ' ' : line[i];
        }
        raw[piece] = '\0';
        VX_DEBUG("vx_config_parser: configParserParse: Config: %s", raw);
        line += piece;
        length -= piece;
    } while (length > 0);
}

// The whole file (malloc'd, terminated); none on failure.
char *readWholeFile(const char *path, size_t *length)
{
    FILE *file = fopen(path, "rb");
    if (file == nullptr) {
        return nullptr;
    }
    size_t capacity = 8192;
    size_t used = 0;
    auto *data = static_cast<char *>(malloc(capacity));
    while (data != nullptr) {
        if (used + 1 >= capacity) {
            auto *grown = static_cast<char *>(realloc(data, capacity * 2));
            if (grown == nullptr) {
                free(data);
                data = nullptr;
                break;
            }
            data = grown;
            capacity *= 2;
        }
        size_t n = fread(data + used, 1, capacity - used - 1, file);
        if (n == 0) {
            data[used] = '\0';
            break;
        }
        used += n;
    }
    fclose(file);
    *length = used;
    return data;
}

} // namespace

void configParserEchoText(const char *text, size_t length)
{
    if (text == nullptr || !vxLogEnabled(LOG_DEBUG)) {
        return;
    }
    SecretScanner scanner(std::string_view(text, length));
    size_t maskedLength = 0;
    VxMalloced<char> masked(scanner.scan() ? scanner.masked(&maskedLength) : nullptr);
    if (!masked) {
        // Without the masked copy nothing is echoed: the file may hold secrets.
        VX_DEBUG("vx_config_parser: configParserParse: Not enough memory to echo the file");
        return;
    }
    std::string_view rest(masked.get(), maskedLength);
    while (!rest.empty()) {
        size_t end = rest.find_first_of("\r\n");
        std::string_view line = rest.substr(0, end);
        echoLine(line.data(), line.size());
        if (end == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(end + 1);
    }
}

void configParserEchoFile(const char *path)
{
    if (path == nullptr || !vxLogEnabled(LOG_DEBUG)) {
        return;
    }
    size_t length = 0;
    VxMalloced<char> text(readWholeFile(path, &length));
    if (text) {
        configParserEchoText(text.get(), length);
    }
}
