/*
 * Wraps FTS5's unicode61 tokenizer in one that cuts and folds its words further.
 * RegisterWordTokenizer fetches a connection's FTS5 interface and hands it Create, Delete and
 * Tokenize. Tokenize runs unicode61 with OnInnerToken as the callback, which passes ASCII words on
 * as they come, cuts the others around Han and kana characters, and sends the pieces through
 * EmitWord and FoldedWord to FTS5's own callback.
 */
#include "chat/word_tokenizer.h"

#include "base/utf8.h"

#include <sqlite3.h>
#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/uscript.h>
#include <unicode/ustring.h>

#include <new>

namespace {

// Han, kana and their marks: scripts written without spaces, one word a character here.
bool WrittenWithoutSpaces(char32_t c) {
    // Matched against the text before folding, so the half-width forms need a range of their own.
    return (c >= 0x3040 && c <= 0x30FF) ||    // Hiragana, Katakana, the prolonged sound mark
           (c >= 0x31F0 && c <= 0x31FF) ||    // Katakana extensions
           (c >= 0x3400 && c <= 0x4DBF) ||    // Han extension A
           (c >= 0x4E00 && c <= 0x9FFF) ||    // Han
           (c >= 0xF900 && c <= 0xFAFF) ||    // Han compatibility
           (c >= 0xFF66 && c <= 0xFF9F) ||    // half-width Katakana
           (c >= 0x20000 && c <= 0x3FFFF);    // Han extensions B and later
}

bool AllAscii(std::string_view text) {
    for (const char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

// A failure already in `status` makes ICU do nothing and gives an empty result, so a caller may
// chain calls and check once at the end.
std::u16string Normalized(const UNormalizer2* form, const std::u16string& text, UErrorCode& status) {
    std::u16string out(text.size() * 3 + 8, u'\0');
    int32_t length = unorm2_normalize(form, text.data(), int32_t(text.size()), out.data(), int32_t(out.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        status = U_ZERO_ERROR;
        // ICU has reported the length it needs. The exact fit leaves no room for a terminator,
        // which is only a warning, so U_SUCCESS still holds.
        out.resize(size_t(length));
        length = unorm2_normalize(form, text.data(), int32_t(text.size()), out.data(), int32_t(out.size()), &status);
    }
    out.resize(U_SUCCESS(status) ? size_t(length) : 0);
    return out;
}

// One FTS5 tokenizer: unicode61 inside, whose words are split and folded on their way out.
struct WordTokenizer {
    fts5_tokenizer inner{};
    Fts5Tokenizer* innerInstance = nullptr;
};

// What a run of xTokenize hands through unicode61 to FTS5's own callback.
struct Passing {
    const char* text;
    void* context;
    int (*token)(void*, int, const char*, int, int, int);
};

// Folding can leave nothing, as with a lone variation selector, and then no token is sent. The
// offsets span the piece as written, since the folded word may differ in length.
int EmitWord(const Passing& passing, std::string_view piece, int start) {
    const std::string word = FoldedWord(piece);
    if (word.empty()) return SQLITE_OK;
    return passing.token(passing.context, 0, word.data(), int(word.size()), start, start + int(piece.size()));
}

int OnInnerToken(void* context, int flags, const char* token, int tokenSize, int start, int end) {
    const Passing& passing = *static_cast<const Passing*>(context);
    // unicode61's `token` is already folded, so the pieces are cut from the source text, where the
    // offsets hold.
    const std::string_view original(passing.text + start, size_t(end - start));
    if (AllAscii(original)) return passing.token(passing.context, flags, token, tokenSize, start, end);
    // Each Han or kana character alone; the runs between them as one word each.
    size_t runStart = 0;
    // With "abc東京" at start 10, the first Han character sends "abc" as 10 to 13, then itself as 13
    // to 16; the next goes out as 16 to 19, and no run is left over.
    for (size_t at = 0; at < original.size();) {
        const Utf8Step step = DecodeUtf8(original, at);
        if (step.valid && WrittenWithoutSpaces(step.code)) {
            if (at > runStart)
                if (int rc = EmitWord(passing, original.substr(runStart, at - runStart), start + int(runStart)); rc)
                    return rc;
            if (int rc = EmitWord(passing, original.substr(at, step.length), start + int(at)); rc) return rc;
            runStart = at + step.length;
        }
        at += step.length;
    }
    if (runStart < original.size())
        return EmitWord(passing, original.substr(runStart), start + int(runStart));
    return SQLITE_OK;
}

// `api` is the user data given at registration. `out` is set only once the inner tokenizer exists;
// on failure the wrapper is freed here.
int Create(void* api, const char** /*args*/, int /*argCount*/, Fts5Tokenizer** out) {
    fts5_api* fts = static_cast<fts5_api*>(api);
    auto* tokenizer = new (std::nothrow) WordTokenizer;
    if (!tokenizer) return SQLITE_NOMEM;
    void* innerContext = nullptr;
    const char* innerArgs[] = {"remove_diacritics", "2"};
    int rc = fts->xFindTokenizer(fts, "unicode61", &innerContext, &tokenizer->inner);
    if (rc == SQLITE_OK) rc = tokenizer->inner.xCreate(innerContext, innerArgs, 2, &tokenizer->innerInstance);
    if (rc != SQLITE_OK) {
        delete tokenizer;
        return rc;
    }
    *out = reinterpret_cast<Fts5Tokenizer*>(tokenizer);
    return SQLITE_OK;
}

void Delete(Fts5Tokenizer* instance) {
    auto* tokenizer = reinterpret_cast<WordTokenizer*>(instance);
    if (tokenizer->innerInstance) tokenizer->inner.xDelete(tokenizer->innerInstance);
    delete tokenizer;
}

int Tokenize(Fts5Tokenizer* instance, void* context, int flags, const char* text, int size,
             int (*token)(void*, int, const char*, int, int, int)) {
    auto* tokenizer = reinterpret_cast<WordTokenizer*>(instance);
    // May live on the stack: unicode61 makes its callbacks before xTokenize returns.
    Passing passing{text, context, token};
    return tokenizer->inner.xTokenize(tokenizer->innerInstance, &passing, flags, text, size, OnInnerToken);
}

// FTS5 hands out its interface by writing it through a bound pointer when the statement is
// stepped. Without FTS5 the prepare fails and the result stays null.
fts5_api* Fts5Of(sqlite3* db) {
    fts5_api* api = nullptr;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &statement, nullptr) == SQLITE_OK) {
        sqlite3_bind_pointer(statement, 1, &api, "fts5_api_ptr", nullptr);
        sqlite3_step(statement);
    }
    sqlite3_finalize(statement);
    return api;
}

}  // namespace

std::string FoldedWord(std::string_view word) {
    std::u16string utf16;
    utf16.reserve(word.size());
    for (size_t at = 0; at < word.size();) {
        const Utf8Step step = DecodeUtf8(word, at);
        at += step.length;
        // Malformed bytes become the replacement character, so ICU is given well-formed text.
        const char32_t c = step.valid ? step.code : U'\uFFFD';
        if (c < 0x10000) {
            utf16 += char16_t(c);
        } else {
            // 0xD7C0 is 0xD800 less 0x10000 >> 10, which saves a subtraction: U+20000 gives
            // 0xD840, then 0xDC00.
            utf16 += char16_t(0xD7C0 + (c >> 10));
            utf16 += char16_t(0xDC00 | (c & 0x3FF));
        }
    }
    UErrorCode status = U_ZERO_ERROR;
    const UNormalizer2* nfd = unorm2_getNFDInstance(&status);
    const UNormalizer2* fold = unorm2_getNFKCCasefoldInstance(&status);
    if (U_FAILURE(status)) return std::string(word);
    const std::u16string decomposed = Normalized(nfd, utf16, status);
    std::u16string bare;
    bare.reserve(decomposed.size());
    // The script of the last character that was no mark; it holds across several marks in a row. A
    // mark with nothing before it is kept.
    UScriptCode base = USCRIPT_COMMON;
    for (int32_t at = 0; at < int32_t(decomposed.size());) {
        UChar32 c;
        const int32_t from = at;
        U16_NEXT(decomposed.data(), at, int32_t(decomposed.size()), c);
        if (u_charType(c) == U_NON_SPACING_MARK) {
            // Decomposed "ή" loses its accent here, while the breve of "й" follows a Cyrillic base
            // and stays.
            if (base == USCRIPT_LATIN || base == USCRIPT_GREEK) continue;
        } else {
            UErrorCode scriptStatus = U_ZERO_ERROR;
            base = uscript_getScript(c, &scriptStatus);
        }
        bare.append(decomposed, size_t(from), size_t(at - from));
    }
    // Folding comes after the stripping because it also composes: accents must still be separate
    // above, and the marks that were kept join their letters again here.
    const std::u16string folded = Normalized(fold, bare, status);
    std::string out;
    out.reserve(folded.size() * 2);
    for (int32_t at = 0; at < int32_t(folded.size());) {
        UChar32 c;
        U16_NEXT(folded.data(), at, int32_t(folded.size()), c);
        AppendUtf8(out, char32_t(c));
    }
    return U_SUCCESS(status) ? out : std::string(word);
}

Result<void> RegisterWordTokenizer(sqlite3* db) {
    fts5_api* api = Fts5Of(db);
    if (!api || api->iVersion < 2) return Failure{"this SQLite has no full-text search (FTS5)"};
    static fts5_tokenizer tokenizer{Create, Delete, Tokenize};
    // The interface is passed a second time as Create's user data; it belongs to the connection,
    // so no destructor is given.
    if (api->xCreateTokenizer(api, kWordTokenizer, api, &tokenizer, nullptr) != SQLITE_OK)
        return Failure{std::string("cannot set up the search index's words: ") + sqlite3_errmsg(db)};
    return {};
}
