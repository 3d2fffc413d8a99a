#pragma once
// DSP script language: the compiler. One pass from text to DspCompiledProgram: the header
// directives, a tokenizer and a recursive-descent parser that emits postfix instructions as it
// goes (no tree). Errors are values: the first one stops the section and is reported once, as a
// fixed English message and a 1-based line of the whole text. Runs on the message thread.

#include "dsp_script/DspProgram.h"

#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tolva::kavel
{

struct DspScriptParam
{
    std::string id;
    std::string label;
    float defaultVal = 0.5f;
};

/** The compiler's answer, standard-library only; CompileResult is its engine-facing form. */
struct DspScriptResult
{
    bool ok = false;
    std::string error;
    int32_t errorLine = 0;
    std::string name;
    std::string subtitle;
    std::string moduleType{"fx"};
    bool writesCv = false;
    bool writesAudio = false;
    bool writesMidi = false;
    bool readsMidi = false;
    std::vector<DspScriptParam> params;
    int32_t instructionCount = 0;
    int32_t postInstructionCount = 0;
    int32_t maxVoices = 12;
    bool heavyWarning = false;
};

enum class DspTokenKind : uint8_t
{
    End,
    Identifier,
    Number,
    Plus,
    Minus,
    Star,
    Slash,
    Percent,
    PlusAssign,
    MinusAssign,
    StarAssign,
    LeftParen,
    RightParen,
    LeftBrace,
    RightBrace,
    Comma,
    Semicolon,
    Assign,
    Equal,
    Not,
    NotEqual,
    Less,
    LessEqual,
    Greater,
    GreaterEqual,
    Question,
    Colon,
    And,
    Or,
};

struct DspToken
{
    DspTokenKind kind = DspTokenKind::End;
    std::string text;
    float number = 0.0f;
    int32_t line = 1;
};

/** Deepest nesting of expressions, unary operators and blocks, so no script can exhaust the stack. */
inline constexpr int dspMaxNesting = 256;

/** Compiles one section of a script into a program and a result. */
class DspCompiler
{
public:
    DspCompiler (std::string_view source, DspCompiledProgram& program, DspScriptResult& result, int lineOffset,
                 bool isPost);

    /** Directives, tokens, statements, output check and type; false after an error. */
    bool compileSection();
    /** Reads "@name", "@subtitle", "@type" and "@param" comment lines; never fails. */
    void parseHeaderDirectives();
    /** Fills the token list; false after an error. */
    bool tokenizeScript();

    const std::vector<DspToken>& tokens() const noexcept { return tokenList; }

private:
    const DspToken& current() const noexcept { return tokenList[cursor]; }
    const DspToken& peek (size_t ahead) const noexcept;
    const DspToken& nextToken() noexcept;
    bool acceptToken (DspTokenKind kind) noexcept;
    bool check (DspTokenKind kind) const noexcept { return current().kind == kind; }

    bool setCompileError (int line, std::string message);
    bool tokenError (int line, std::string message);

    bool parseSectionBody();
    bool parseBlock();
    bool parseStatement();
    bool parseStateDeclaration();
    bool parseIf();
    bool parseAssignment();
    bool parseExpression();
    /** A binary operator's token and the instruction it emits. */
    struct BinaryOperator
    {
        DspTokenKind token;
        DspOp op;
    };
    /** One left-associative level of binary operators: operands parsed by `operand`, joined by any of
        `operators`. */
    bool parseBinaryLevel (bool (DspCompiler::*operand)(), std::span<const BinaryOperator> operators);
    bool parseOr();
    bool parseAnd();
    bool parseComparison();
    bool parseAdditive();
    bool parseMultiplicative();
    bool parseUnary();
    bool parsePrimary();
    bool parseCall();

    /** Counts one level of nesting for as long as it lives. */
    struct NestingScope
    {
        explicit NestingScope (int& counter) noexcept : depth (++counter) {}
        ~NestingScope() { --depth; }
        int& depth;
    };
    /** False (with the error set) once the nesting is deeper than dspMaxNesting. */
    bool checkNesting();

    bool variableSlot (const std::string& name, int line, uint16_t& slot);
    bool findVariable (const std::string& name, uint16_t& slot) const;
    bool emitInstruction (const DspInstruction& instruction, int line);
    bool emit (DspOp op, int line, uint16_t arg = 0, float value = 0.0f);
    bool emitLoad (uint16_t slot, int line);
    bool emitStore (uint16_t slot, int line);
    bool emitOutStore (int line);
    bool allocateUnit (const DspUnitDef& unit, int argCount, int line);
    bool checkArity (const std::string& name, int arity, int argCount, int line);

    std::string_view source;
    DspCompiledProgram& program;
    DspScriptResult& result;
    int lineOffset = 0;
    bool isPost = false;
    std::vector<DspToken> tokenList;
    size_t cursor = 0;
    std::unordered_map<std::string, uint16_t> variables;
    bool typeExplicit = false;
    bool writesAudio = false;
    bool writesCv = false;
    bool writesMidi = false;
    bool readsNote = false;
    int nesting = 0;
};

/** Message thread: the whole compile of one script (section split, voice and post sections, voices). */
bool compileScript (std::string_view source, DspCompiledProgram& program, DspScriptResult& result);

/** Where a script's "// @post" marker splits it; markerLine 0 when it compiles as one section. */
struct DspScriptSections
{
    std::string_view voice;
    std::string_view post;
    int markerLine = 0;
};
DspScriptSections splitScriptSections (std::string_view source);

/** The script a new custom module compiles. */
extern const char* const dspDefaultScript;

} // namespace tolva::kavel
