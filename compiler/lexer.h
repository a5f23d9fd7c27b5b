// The lexer: turns 8-bit or 16-bit script text into tokens.
#ifndef BRINDLE_COMPILER_LEXER_H
#define BRINDLE_COMPILER_LEXER_H

#include "core/state.h"

#define FIRST_RESERVED 257

// Token codes above the single characters.  The order of the reserved
// words fixes their codes and their reserved_index.
enum Token {
  TK_AND = FIRST_RESERVED,
  TK_BREAK,
  TK_CONTINUE,
  TK_DO,
  TK_ELSE,
  TK_ELSEIF,
  TK_END,
  TK_FALSE,
  TK_FOR,
  TK_FUNCTION,
  TK_IF,
  TK_IN,
  TK_LOCAL,
  TK_NIL,
  TK_NOT,
  TK_OR,
  TK_REPEAT,
  TK_RETURN,
  TK_THEN,
  TK_TRUE,
  TK_UNTIL,
  TK_WHILE,
  // other terminal symbols
  TK_CONCAT,  // ..
  TK_DOTS,    // ...
  TK_EQ,
  TK_GE,
  TK_LE,
  TK_NE,
  TK_NUMBER,
  TK_NAME,
  TK_STRING,
  TK_WSTRING,
  TK_SHL,   // <<
  TK_SHR,   // >>
  TK_BXOR,  // ^^
  TK_EOS
};

#define NUM_RESERVED ((int)(TK_WHILE - FIRST_RESERVED + 1))

union SemInfo {
  lua_Number r;
  StringObject* ts;
  WStringObject* wts;
};

struct TokenInfo {
  int token;
  SemInfo seminfo;
};

struct FuncState;  // parser.h

struct ScanState {
  int current;     // current character (-1 at end of input)
  int linenumber;  // input line counter
  int lastline;    // line of the last token consumed
  TokenInfo t;     // current token
  TokenInfo lookahead;
  FuncState* fs;   // innermost function being compiled
  lua_State* L;
  InputStream* z;
  GrowBuffer* buff;  // token buffer
  StringObject* source;
  char decpoint;
};

extern const char* const lex_token_names[];

void lex_init(lua_State* L);
void lex_set_input(lua_State* L, ScanState* ls, InputStream* z,
                   StringObject* source);
StringObject* lex_new_string(ScanState* ls, const char* str, size_t l);
WStringObject* lex_new_wstring(ScanState* ls, const wchar16* str, size_t l);
void lex_next(ScanState* ls);
void lex_lookahead(ScanState* ls);
[[noreturn]] void lex_error(ScanState* ls, const char* msg, int token);
[[noreturn]] void lex_syntax_error(ScanState* ls, const char* msg);
const char* lex_token_text(ScanState* ls, int token);

#endif
