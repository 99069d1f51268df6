#include "lib_sxp.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <type_traits>

#include "lib_filelex.h"
#include "lib_nvpair.h"
#include "vx_list.h"
#include "vx_log.h"
#include "vx_memory.h"

struct Sxp {
    char *filename;
    FILE *file;
    Lexer *lexer;
    SxpStartFunc startHandler;
    SxpEndFunc endHandler;
    void *callbackArg;
};
static_assert(std::is_trivial_v<Sxp>);

namespace
{

constexpr int kMaxToken = 4095;

enum class State {
    ExpectOpen,
    AfterOpen,
    InStartTag,
    ExpectEquals,
    ExpectValue,
    EndTag,
    AfterEndName,
    CommentDash1,
    CommentDash2,
    InComment,
    CommentEnd1,
    CommentEnd2,
    InInstruction,
    InstructionEnd,
};

// Outside text made fit for a log line (control bytes escaped), for error messages only.
using ShownToken = LogEscapedText<4 * (kMaxToken + 1)>;
using ShownName = LogEscapedText<2048>;

int destroyPair(void *item)
{
    return nvpairDestroy(static_cast<NVPair *>(item));
}

int freeName(void *item)
{
    free(item);
    return 1;
}

// What one parse holds; released on every way out.
struct ParseState {
    char *current = nullptr; // name of the open element
    List *stack = nullptr;   // names of the enclosing elements, innermost at the head
    List *attributes = nullptr;
    NVPair *pair = nullptr;

    ParseState() = default;
    ParseState(const ParseState &) = delete;
    ParseState &operator=(const ParseState &) = delete;
    ~ParseState()
    {
        free(current);
        listDestroy(stack);
        listDestroy(attributes);
        nvpairDestroy(pair);
    }

    // Closes the open element: the enclosing one becomes current (none at the root).
    void pop()
    {
        free(current);
        current = static_cast<char *>(listPop(stack));
    }

    // Opens `name` inside the current element. 0 when memory is short.
    int push(const char *name)
    {
        char *copy = strdup(name);
        if (copy == nullptr) {
            return 0;
        }
        if (current != nullptr && listPush(stack, current) == 0) {
            free(copy);
            return 0;
        }
        current = copy;
        return 1;
    }
};

bool is(const char *token, const char *punctuation)
{
    return strcasecmp(token, punctuation) == 0;
}

} // namespace

Sxp *sxpCreate(const char *path)
{
    if (path == nullptr) {
        return nullptr;
    }
    VxOwned<Sxp, sxpDestroy> sxp(static_cast<Sxp *>(calloc(1, sizeof(Sxp))));
    if (!sxp) {
        return nullptr;
    }
    sxp->filename = strdup(path);
    if (sxp->filename == nullptr) {
        return nullptr;
    }
    sxp->file = fopen(path, "rt");
    if (sxp->file == nullptr) {
        int error = errno;
        if (vxLogEnabled(LOG_ERROR)) {
            ShownName shown(path);
            VX_ERROR("lib_sxp: sxpCreate: Can't open '%s', OS Err: %d", shown.text, error);
        }
        return nullptr;
    }
    sxp->lexer = lexCreate(sxp->file);
    if (sxp->lexer == nullptr) {
        return nullptr; // the destroy closes the file
    }
    return sxp.release();
}

void sxpSetStartFunc(Sxp *sxp, SxpStartFunc function)
{
    if (sxp != nullptr) {
        sxp->startHandler = function;
    }
}

void sxpSetEndFunc(Sxp *sxp, SxpEndFunc function)
{
    if (sxp != nullptr) {
        sxp->endHandler = function;
    }
}

void sxpSetCallbackArg(Sxp *sxp, void *callbackArg)
{
    if (sxp != nullptr) {
        sxp->callbackArg = callbackArg;
    }
}

const char *sxpGetFilename(const Sxp *sxp)
{
    return sxp != nullptr ? sxp->filename : nullptr;
}

Lexer *sxpGetLexer(const Sxp *sxp)
{
    return sxp != nullptr ? sxp->lexer : nullptr;
}

int sxpGetLineNumber(const Sxp *sxp)
{
    return sxp != nullptr ? lexGetLineNumber(sxp->lexer) : 0;
}

int sxpDestroy(Sxp *sxp)
{
    if (sxp != nullptr) {
        free(sxp->filename);
        if (sxp->file != nullptr) {
            fclose(sxp->file);
        }
        lexDestroy(sxp->lexer);
        free(sxp);
    }
    return 1;
}

int sxpParse(Sxp *sxp)
{
    if (sxp == nullptr || sxp->lexer == nullptr || sxp->startHandler == nullptr ||
        sxp->endHandler == nullptr) {
        return 0;
    }
    ParseState ps;
    ps.stack = listCreate();
    if (ps.stack == nullptr) {
        return 0;
    }
    listSetDestroyFunc(ps.stack, freeName);

    const char *file = sxp->filename;
    char token[kMaxToken + 1];
    State state = State::ExpectOpen;
    for (;;) {
        if (lexFile(sxp->lexer, token, kMaxToken) == nullptr) {
            if (vxLogEnabled(LOG_ERROR)) {
                ShownName f(file);
                VX_ERROR("lib_sxp: sxpParse: File Lexer returned NULL. line %d of %s",
                         sxpGetLineNumber(sxp), f.text);
            }
            return 0;
        }
        const int line = sxpGetLineNumber(sxp);
        switch (state) {
        case State::ExpectOpen:
            if (!is(token, "<")) {
                if (vxLogEnabled(LOG_ERROR)) {
                    ShownToken t(token);
                    ShownName f(file);
                    VX_ERROR("lib_sxp: sxpParse: Expected '<' token; got '%s'. line %d of %s",
                             t.text, line, f.text);
                }
                return 0;
            }
            state = State::AfterOpen;
            break;

        case State::AfterOpen:
            if (is(token, "!")) {
                state = State::CommentDash1;
            } else if (is(token, "?")) {
                state = State::InInstruction;
            } else if (is(token, "/")) {
                // "</" with no open element: there is nothing an end tag could close.
                if (ps.current == nullptr) {
                    if (vxLogEnabled(LOG_ERROR)) {
                        ShownToken t(token);
                        ShownName f(file);
                        VX_ERROR("lib_sxp: sxpParse: Expected an element name; got '%s'. line "
                                 "%d of %s",
                                 t.text, line, f.text);
                    }
                    return 0;
                }
                state = State::EndTag;
            } else {
                if (ps.push(token) == 0) {
                    VX_ERROR("lib_sxp: sxpParse: Out of memory. line %d", line);
                    return 0;
                }
                state = State::InStartTag;
            }
            break;

        case State::InStartTag:
            if (is(token, "/") || is(token, ">")) {
                int ok = sxp->startHandler(ps.current, ps.attributes, sxp->callbackArg);
                listDestroy(ps.attributes);
                ps.attributes = nullptr;
                if (ok == 0) {
                    if (vxLogEnabled(LOG_ERROR)) {
                        ShownToken n(ps.current);
                        ShownName f(file);
                        VX_ERROR("lib_sxp: sxpParse: Start element returned FALSE for %s. line "
                                 "%d of %s",
                                 n.text, line, f.text);
                    }
                    return 0;
                }
                state = is(token, "/") ? State::EndTag : State::ExpectOpen;
            } else {
                if (ps.attributes == nullptr) {
                    ps.attributes = listCreate();
                    if (ps.attributes == nullptr) {
                        VX_ERROR("lib_sxp: sxpParse: Out of memory. line %d", line);
                        return 0;
                    }
                    listSetDestroyFunc(ps.attributes, destroyPair);
                }
                ps.pair = nvpairCreate();
                if (ps.pair == nullptr || nvpairSetName(ps.pair, token) == 0) {
                    VX_ERROR("lib_sxp: sxpParse: Out of memory. line %d", line);
                    return 0;
                }
                state = State::ExpectEquals;
            }
            break;

        case State::ExpectEquals:
            if (!is(token, "=")) {
                if (vxLogEnabled(LOG_ERROR)) {
                    ShownToken t(token);
                    ShownName f(file);
                    VX_ERROR("lib_sxp: sxpParse: Expected '=' token; got '%s'. line %d of %s",
                             t.text, line, f.text);
                }
                return 0;
            }
            state = State::ExpectValue;
            break;

        case State::ExpectValue:
            if (nvpairSetValue(ps.pair, token) == 0 || listAdd(ps.attributes, ps.pair) == 0) {
                VX_ERROR("lib_sxp: sxpParse: Out of memory. line %d", line);
                return 0;
            }
            ps.pair = nullptr; // the list owns it now
            state = State::InStartTag;
            break;

        case State::EndTag:
            if (is(token, ">") || strcasecmp(token, ps.current) == 0) {
                bool atName = !is(token, ">");
                if (sxp->endHandler(ps.current, sxp->callbackArg) == 0) {
                    if (vxLogEnabled(LOG_ERROR)) {
                        ShownToken n(ps.current);
                        ShownName f(file);
                        VX_ERROR("lib_sxp: sxpParse: End element returned FALSE for %s. line %d "
                                 "of %s",
                                 n.text, line, f.text);
                    }
                    return 0;
                }
                ps.pop();
                state = atName ? State::AfterEndName : State::ExpectOpen;
            } else {
                if (vxLogEnabled(LOG_ERROR)) {
                    ShownName n(ps.current);
                    ShownToken t(token);
                    ShownName f(file);
                    VX_ERROR("lib_sxp: sxpParse: Expected '>' token or %s; got '%s'. line %d of "
                             "%s",
                             n.text, t.text, line, f.text);
                }
                return 0;
            }
            break;

        case State::AfterEndName:
            if (ps.current == nullptr) {
                return 1; // the root element is closed; nothing after it is looked at
            }
            if (!is(token, ">")) {
                if (vxLogEnabled(LOG_ERROR)) {
                    ShownToken t(token);
                    ShownName f(file);
                    VX_ERROR("lib_sxp: sxpParse: Expected '>' token; got '%s'. line %d of %s",
                             t.text, line, f.text);
                }
                return 0;
            }
            state = State::ExpectOpen;
            break;

        case State::CommentDash1:
            if (!is(token, "-")) {
                if (vxLogEnabled(LOG_ERROR)) {
                    ShownToken t(token);
                    ShownName f(file);
                    VX_ERROR("lib_sxp: sxpParse: Expected first dash of comment start; got "
                             "'%s'. line %d of %s",
                             t.text, line, f.text);
                }
                return 0;
            }
            state = State::CommentDash2;
            break;

        case State::CommentDash2:
            if (!is(token, "-")) {
                if (vxLogEnabled(LOG_ERROR)) {
                    ShownToken t(token);
                    ShownName f(file);
                    VX_ERROR("lib_sxp: sxpParse: Expected second dash of comment start; got "
                             "'%s'. line %d of %s",
                             t.text, line, f.text);
                }
                return 0;
            }
            state = State::InComment;
            break;

        case State::InComment:
            if (is(token, "-")) {
                state = State::CommentEnd1;
            }
            break;

        case State::CommentEnd1:
            state = is(token, "-") ? State::CommentEnd2 : State::InComment;
            break;

        case State::CommentEnd2:
            if (!is(token, ">")) {
                if (vxLogEnabled(LOG_ERROR)) {
                    ShownToken t(token);
                    ShownName f(file);
                    VX_ERROR("lib_sxp: sxpParse: Expected comment end; got '%s'. line %d of %s",
                             t.text, line, f.text);
                }
                return 0;
            }
            state = State::ExpectOpen;
            break;

        case State::InInstruction:
            if (is(token, "?")) {
                state = State::InstructionEnd;
            }
            break;

        case State::InstructionEnd:
            if (is(token, ">")) {
                state = State::ExpectOpen;
            } else if (!is(token, "?")) {
                state = State::InInstruction;
            }
            break;
        }
    }
}
