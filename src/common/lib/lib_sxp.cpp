/*
 * Reads an XML-like file and reports its elements through two callbacks, without building a tree.
 * A reader from sxpCreate owns the path copy, the open file and the lexer; the caller sets both
 * handlers before sxpParse. The parse pulls one token at a time from the lexer and feeds it to
 * step(), which hands it to the code for the current State and returns the next State. ParseState
 * carries what lasts between tokens: the open element, its ancestors and the attributes gathered
 * so far. The loop ends at Done, at Failed, or when the lexer yields no token.
 */
#include "lib_sxp.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "lib_filelex.h"
#include "lib_nvpair.h"
#include "lib_util.h"
#include "vx_list.h"
#include "vx_log.h"
#include "vx_memory.h"

// Allocated with calloc, so the fields start as null and sxpDestroy can take a half-built reader.
// It owns filename, file and lexer; callbackArg is only passed through and stays the caller's.
struct Sxp {
    char *filename;
    FILE *file;
    Lexer *lexer;
    SxpStartFunc startHandler;
    SxpEndFunc endHandler;
    void *callbackArg;
};
// No constructor runs on the calloc memory, so a member that needs one has to stop the build here.
static_assert(std::is_trivial_v<Sxp>);

namespace
{

// Limit handed to lexFile; the token buffer is one byte larger, which leaves room for the
// terminator.
constexpr int kMaxToken = 4095;

// For the tokens "<", "a", "x", "=", "1", ">", "<", "/", "a", ">" the states run ExpectOpen,
// AfterOpen, InStartTag, ExpectEquals, ExpectValue, InStartTag, ExpectOpen, AfterOpen, EndTag,
// AfterEndName, Done. step() sends a state without a case of its own to inComment, so a new state
// needs a case there.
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
    Done,   // the root element is closed
    Failed, // logged
};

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
    Sxp *sxp = nullptr;
    char token[kMaxToken + 1] = {}; // the token just read
    int line = 0;                   // its line
    // An owned copy; null before the root opens and again once it is closed, which afterOpen and
    // step test for.
    char *current = nullptr;        // name of the open element
    List *stack = nullptr;          // names of the enclosing elements, innermost at the head
    List *attributes = nullptr;
    // The pair whose value is still to come; owned here only until attributeValue hands it to the
    // list.
    NVPair *pair = nullptr;

    explicit ParseState(Sxp *reader) : sxp(reader)
    {
    }
    // A copy would free the same pointers a second time.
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
        // The stack gives up its head, so the name it returns now belongs to current and is freed
        // by the next pop or by the destructor.
        free(current);
        current = static_cast<char *>(listPop(stack));
    }

    // Opens `name` inside the current element. 0 when memory is short.
    int push(const char *name)
    {
        // Copied because the next read overwrites the token buffer that `name` points into.
        char *copy = strdup(name);
        if (copy == nullptr) {
            return 0;
        }
        // From here the stack owns the enclosing name. If the push fails, current is left as it
        // was and the destructor still frees it. The root has nothing to save, so the stack stays
        // empty until a second level opens.
        if (current != nullptr && listPush(stack, current) == 0) {
            free(copy);
            return 0;
        }
        current = copy;
        return 1;
    }
};

// Returns Failed so that a caller can log and leave in a single return.
State outOfMemory(const ParseState &p)
{
    VX_ERROR("lib_sxp: sxpParse: Out of memory. line %d", p.line);
    return State::Failed;
}

// After "<": a comment, an instruction, an end tag, or the name of a new element.
State afterOpen(ParseState &p)
{
    // "!", "?" and "/" have these meanings only directly after "<"; any other token here becomes
    // the element name as it stands.
    if (equalsIgnoreCase(p.token, "!")) {
        return State::CommentDash1;
    }
    if (equalsIgnoreCase(p.token, "?")) {
        return State::InInstruction;
    }
    if (equalsIgnoreCase(p.token, "/")) {
        // "</" with no open element: there is nothing an end tag could close.
        if (p.current == nullptr) {
            VX_ERROR("lib_sxp: sxpParse: Expected an element name; got '%s'. line %d of %s",
                     p.token, p.line, p.sxp->filename);
            return State::Failed;
        }
        return State::EndTag;
    }
    return p.push(p.token) != 0 ? State::InStartTag : outOfMemory(p);
}

// The start tag ends ("/" closes the element at once): the start handler gets the element
// with its attributes, which go away as soon as it returns.
State endOfStartTag(ParseState &p)
{
    // push() has already made the new element current. The attributes pointer is null for a tag
    // that has none.
    int ok = p.sxp->startHandler(p.current, p.attributes, p.sxp->callbackArg);
    // Freed whatever the handler answered, and reset so that the next tag starts without a list
    // and the destructor does not free this one again.
    listDestroy(p.attributes);
    p.attributes = nullptr;
    if (ok == 0) {
        VX_ERROR("lib_sxp: sxpParse: Start element returned FALSE for %s. line %d of %s", p.current,
                 p.line, p.sxp->filename);
        return State::Failed;
    }
    // For "<b/>" the "/" leads to EndTag, where the ">" that follows calls the end handler; for
    // "<b>" the element stays open.
    return equalsIgnoreCase(p.token, "/") ? State::EndTag : State::ExpectOpen;
}

// An attribute name inside a start tag: a new pair waits for its value.
State attributeName(ParseState &p)
{
    // The list is made with the first attribute, so a tag without attributes costs no allocation.
    if (p.attributes == nullptr) {
        p.attributes = listCreate();
        if (p.attributes == nullptr) {
            return outOfMemory(p);
        }
        listSetDestroyFunc(p.attributes, destroyPair);
    }
    // Kept in p.pair and not yet in the list, so a parse that fails before the value arrives still
    // destroys it.
    p.pair = nvpairCreate();
    if (p.pair == nullptr || nvpairSetName(p.pair, p.token) == 0) {
        return outOfMemory(p);
    }
    return State::ExpectEquals;
}

State attributeValue(ParseState &p)
{
    // The pair joins the list only once its value is stored, so the start handler sees complete
    // pairs.
    if (nvpairSetValue(p.pair, p.token) == 0 || listAdd(p.attributes, p.pair) == 0) {
        return outOfMemory(p);
    }
    // Left set, it would be destroyed twice, through the list and through ParseState.
    p.pair = nullptr; // the list owns it now
    return State::InStartTag;
}

// "</name" or the ">" of "<name/>": the end handler closes the open element.
State endTag(ParseState &p)
{
    // Names match without regard to case, so "</CONFIG" closes "<config>".
    const bool atName = !equalsIgnoreCase(p.token, ">");
    if (atName && !equalsIgnoreCase(p.token, p.current)) {
        VX_ERROR("lib_sxp: sxpParse: Expected '>' token or %s; got '%s'. line %d of %s", p.current,
                 p.token, p.line, p.sxp->filename);
        return State::Failed;
    }
    // The handler runs before pop(), which frees the name it is given. For "</name>" it is called
    // at the name, before the ">" has been read.
    if (p.sxp->endHandler(p.current, p.sxp->callbackArg) == 0) {
        VX_ERROR("lib_sxp: sxpParse: End element returned FALSE for %s. line %d of %s", p.current,
                 p.line, p.sxp->filename);
        return State::Failed;
    }
    p.pop();
    // After a name the ">" is still to come; in the "/>" form it has just been used up.
    return atName ? State::AfterEndName : State::ExpectOpen;
}

// "<!--" ... "-->": the tokens between are skipped.
State inComment(const ParseState &p, State state)
{
    const char *token = p.token;
    switch (state) {
    case State::CommentDash1:
        if (equalsIgnoreCase(token, "-")) {
            return State::CommentDash2;
        }
        VX_ERROR("lib_sxp: sxpParse: Expected first dash of comment start; got '%s'. line %d "
                 "of %s",
                 token, p.line, p.sxp->filename);
        return State::Failed;
    case State::CommentDash2:
        if (equalsIgnoreCase(token, "-")) {
            return State::InComment;
        }
        VX_ERROR("lib_sxp: sxpParse: Expected second dash of comment start; got '%s'. line %d "
                 "of %s",
                 token, p.line, p.sxp->filename);
        return State::Failed;
    case State::CommentEnd1:
        // A single dash is ordinary content: in "a - b" the token after the dash leads back to
        // InComment.
        return equalsIgnoreCase(token, "-") ? State::CommentEnd2 : State::InComment;
    case State::CommentEnd2:
        // Two dashes in a row have to be followed by ">" at once, as XML demands, so "-- x" within
        // a comment fails the parse.
        if (equalsIgnoreCase(token, ">")) {
            return State::ExpectOpen;
        }
        VX_ERROR("lib_sxp: sxpParse: Expected comment end; got '%s'. line %d of %s", token, p.line,
                 p.sxp->filename);
        return State::Failed;
    default: // InComment
        return equalsIgnoreCase(token, "-") ? State::CommentEnd1 : State::InComment;
    }
}

// "<?" ... "?>": the tokens between are skipped.
State inInstruction(const ParseState &p, State state)
{
    if (state == State::InInstruction) {
        return equalsIgnoreCase(p.token, "?") ? State::InstructionEnd : State::InInstruction;
    }
    if (equalsIgnoreCase(p.token, ">")) {
        return State::ExpectOpen;
    }
    return equalsIgnoreCase(p.token, "?") ? State::InstructionEnd : State::InInstruction;
}

// The state after the token just read.
State step(ParseState &p, State state)
{
    switch (state) {
    case State::ExpectOpen:
        // Between tags nothing but "<" is accepted, so text content fails the parse here.
        if (equalsIgnoreCase(p.token, "<")) {
            return State::AfterOpen;
        }
        VX_ERROR("lib_sxp: sxpParse: Expected '<' token; got '%s'. line %d of %s", p.token, p.line,
                 p.sxp->filename);
        return State::Failed;
    case State::AfterOpen:
        return afterOpen(p);
    case State::InStartTag:
        return equalsIgnoreCase(p.token, "/") || equalsIgnoreCase(p.token, ">") ? endOfStartTag(p)
                                                                                : attributeName(p);
    case State::ExpectEquals:
        if (equalsIgnoreCase(p.token, "=")) {
            return State::ExpectValue;
        }
        VX_ERROR("lib_sxp: sxpParse: Expected '=' token; got '%s'. line %d of %s", p.token, p.line,
                 p.sxp->filename);
        return State::Failed;
    case State::ExpectValue:
        return attributeValue(p);
    case State::EndTag:
        return endTag(p);
    case State::AfterEndName:
        // A null current means that the name just read closed the root.
        if (p.current == nullptr) {
            return State::Done; // nothing after the root element is looked at
        }
        if (equalsIgnoreCase(p.token, ">")) {
            return State::ExpectOpen;
        }
        VX_ERROR("lib_sxp: sxpParse: Expected '>' token; got '%s'. line %d of %s", p.token, p.line,
                 p.sxp->filename);
        return State::Failed;
    case State::InInstruction:
    case State::InstructionEnd:
        return inInstruction(p, state);
    case State::Done:
    case State::Failed:
        return state;
    default:
        return inComment(p, state);
    }
}

} // namespace

Sxp *sxpCreate(const char *path)
{
    if (path == nullptr) {
        return nullptr;
    }
    // Held by the owner until release(), so each early return below destroys what was acquired up
    // to then.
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
        VX_ERROR("lib_sxp: sxpCreate: Can't open '%s', OS Err: %d", path, errno);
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
    // Borrowed: the pointer is valid until sxpDestroy.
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
    // Tested once here so that endOfStartTag and endTag can call the handlers unchecked. This way
    // out logs nothing.
    if (sxp == nullptr || sxp->lexer == nullptr || sxp->startHandler == nullptr ||
        sxp->endHandler == nullptr) {
        return 0;
    }
    ParseState p(sxp);
    p.stack = listCreate();
    if (p.stack == nullptr) {
        return 0;
    }
    // Frees the names still stacked when a parse fails inside nested elements.
    listSetDestroyFunc(p.stack, freeName);
    State state = State::ExpectOpen;
    while (state != State::Done && state != State::Failed) {
        // Running out of tokens before the root is closed is a failure. p.line still belongs to
        // the previous token, so the message asks the lexer for the line.
        if (lexFile(sxp->lexer, p.token, kMaxToken) == nullptr) {
            VX_ERROR("lib_sxp: sxpParse: File Lexer returned NULL. line %d of %s",
                     sxpGetLineNumber(sxp), sxp->filename);
            return 0;
        }
        // Taken after the read, so that messages name the line of this token.
        p.line = sxpGetLineNumber(sxp);
        state = step(p, state);
    }
    return state == State::Done ? 1 : 0;
}
