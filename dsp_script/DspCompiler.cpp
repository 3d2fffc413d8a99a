// Recursive-descent parser that emits postfix instructions as it parses, plus the whole-script
// compile: voice and post sections, type inference, output check and the polyphony budget.

#include "dsp_script/DspCompiler.h"

#include <algorithm>

namespace tolva::kavel
{

namespace
{
// Scans the table row by row with exact, case-sensitive names and answers null when none fits.
// parseCall asks here before findUnit, so a name in both tables would resolve to the pure
// function.
const DspFunctionDef* findFunction (std::string_view name)
{
    for (const auto& f : dspFunctions)
        if (f.name == name)
            return &f;
    return nullptr;
}

// The returned row points into the constexpr table, so it stays valid for the whole compile and
// nobody owns it.
const DspUnitDef* findUnit (std::string_view name)
{
    for (const auto& u : dspUnits)
        if (u.name == name)
            return &u;
    return nullptr;
}

// Used after a constant in a 'state' initializer to tell whether the expression goes on. None of
// these kinds can begin a statement, so a number followed by the next statement without a
// semicolon is still accepted.
bool continuesExpression (DspTokenKind k)
{
    switch (k)
    {
    case DspTokenKind::Plus:
    case DspTokenKind::Minus:
    case DspTokenKind::Star:
    case DspTokenKind::Slash:
    case DspTokenKind::Percent:
    case DspTokenKind::Less:
    case DspTokenKind::LessEqual:
    case DspTokenKind::Greater:
    case DspTokenKind::GreaterEqual:
    case DspTokenKind::Equal:
    case DspTokenKind::NotEqual:
    case DspTokenKind::And:
    case DspTokenKind::Or:
    case DspTokenKind::Question:
    case DspTokenKind::LeftParen:
        return true;
    default:
        return false;
    }
}

const char* const statementExpected = "Expected statement (assignment, 'state', 'if', or function call)";
} // namespace

// Writes straight into the caller's program and result, so both must be fresh or reset. A post
// section gets its own compiler and thus its own variable table. The offset is the count of script
// lines before the section, which keeps reported lines relative to the whole script.
DspCompiler::DspCompiler (std::string_view src, DspCompiledProgram& prog, DspScriptResult& res, int offset, bool post)
    : source (src), program (prog), result (res), lineOffset (offset), isPost (post)
{
    for (const auto& r : dspRegisterNames)
        variables.emplace (std::string (r.name), r.slot);
    // A lone End token keeps the list non-empty, so that looking at the current token is valid
    // even before the script is tokenized.
    tokenList.push_back ({DspTokenKind::End, {}, 0.0f, lineOffset + 1});
}

// Looking past the end answers the last token instead of reading outside the list, so lookahead
// needs no bounds check at the call sites.
const DspToken& DspCompiler::peek (size_t ahead) const noexcept
{
    return tokenList[std::min (cursor + ahead, tokenList.size() - 1)];
}

// The cursor stops on the last token, so reading at the end repeats it. Callers keep references to
// returned tokens and their text while they parse on, so the token list must not change once
// parsing has begun.
const DspToken& DspCompiler::nextToken() noexcept
{
    const DspToken& token = tokenList[cursor];
    if (cursor + 1 < tokenList.size())
        ++cursor;
    return token;
}

bool DspCompiler::acceptToken (DspTokenKind kind) noexcept
{
    if (current().kind != kind)
        return false;
    nextToken();
    return true;
}

// Only the first error is kept: the innermost failure reports first, and callers that fail as a
// consequence cannot overwrite it. It answers false every time, so a parse method can report and
// give up in one return.
bool DspCompiler::setCompileError (int line, std::string message)
{
    if (result.error.empty())
    {
        result.ok = false;
        result.errorLine = line;
        result.error = std::move (message);
    }
    return false;
}

// Called right after a NestingScope has been opened. Parsing is recursive, so this limit on script
// nesting also bounds the native stack.
bool DspCompiler::checkNesting()
{
    if (nesting <= dspMaxNesting)
        return true;
    return setCompileError (current().line, "Expression nested too deeply");
}

// ---- emission ----

bool DspCompiler::emitInstruction (const DspInstruction& instruction, int line)
{
    // The limit also keeps instruction indexes small enough for the 16-bit arg in which parseIf
    // stores its jump targets.
    if ((int) program.instructions.size() >= dspMaxInstructions)
        return setCompileError (line, "Script exceeds maximum 2048 DSP instructions");
    program.instructions.push_back (instruction);
    return true;
}

bool DspCompiler::emit (DspOp op, int line, uint16_t arg, float value)
{
    return emitInstruction ({(uint8_t) op, arg, 0, value}, line);
}

// Reading the pitch or the gate is what marks a script as note-driven for the type inference in
// compileSection. Reading vel or voiceAge alone does not.
bool DspCompiler::emitLoad (uint16_t slot, int line)
{
    if (slot == regNoteHz || slot == regNoteMidi || slot == regGate)
        readsNote = true;
    return emit (DspOp::Load, line, slot);
}

// The flags follow the program text, not its execution: a store inside a branch that never runs
// still counts as an output.
bool DspCompiler::emitStore (uint16_t slot, int line)
{
    if (slot == regOutL || slot == regOutR)
        writesAudio = true;
    if (slot == regOutCV)
        writesCv = true;
    return emit (DspOp::Store, line, slot);
}

// Expects the value on the stack and parks it in a hidden variable, so that both channels get it
// from one evaluation. Emitting the expression twice would give each channel its own stateful
// units. The sequence costs five instructions and, on first use, one variable slot.
bool DspCompiler::emitOutStore (int line)
{
    uint16_t mono = 0;
    return variableSlot ("__monoOut", line, mono) && emitStore (mono, line) && emitLoad (mono, line)
           && emitStore (regOutL, line) && emitLoad (mono, line) && emitStore (regOutR, line);
}

// Lookup only: an unknown name answers false without reporting, which lets each caller choose its
// own message.
bool DspCompiler::findVariable (const std::string& name, uint16_t& slot) const
{
    const auto it = variables.find (name);
    if (it == variables.end())
        return false;
    slot = it->second;
    return true;
}

// Finds the variable or creates it. There are no scopes: a name first assigned inside an if block
// keeps its slot for the rest of the section. The 26 built-in registers and the hidden helper
// variables count against the limit too.
bool DspCompiler::variableSlot (const std::string& name, int line, uint16_t& slot)
{
    if (findVariable (name, slot))
        return true;
    if (program.registerCount >= dspRegisterLimit)
        return setCompileError (line, "Too many variables (max 96)");
    slot = (uint16_t) program.registerCount++;
    variables.emplace (name, slot);
    return true;
}

bool DspCompiler::checkArity (const std::string& name, int arity, int argCount, int line)
{
    if (arity == argCount)
        return true;
    return setCompileError (line, name + "() expects " + std::to_string (arity) + " argument" + (arity == 1 ? "" : "s")
                                      + ", got " + std::to_string (argCount));
}

// Each call written in the script gets a unit of its own, so two lp() calls keep separate filter
// states. The instruction carries the kind for dispatch and the index of the unit just added, and
// expects the arguments already on the stack.
bool DspCompiler::allocateUnit (const DspUnitDef& unit, int argCount, int line)
{
    if (!checkArity (std::string (unit.name), unit.arity, argCount, line))
        return false;
    if ((int) program.units.size() >= dspMaxUnits)
        return setCompileError (line, "Too many stateful DSP units (max 64)");
    DspUnit state;
    state.kind = (uint16_t) unit.kind;
    program.units.push_back (std::move (state));
    return emitInstruction ({(uint8_t) DspOp::Unit, (uint16_t) unit.kind, (uint32_t) (program.units.size() - 1), 0.0f},
                            line);
}

// ---- grammar ----

bool DspCompiler::parseSectionBody()
{
    while (!check (DspTokenKind::End))
    {
        if (acceptToken (DspTokenKind::Semicolon))
            continue;
        if (!parseStatement())
            return false;
    }
    return true;
}

// Accepts a braced list or a single statement. Each nested if comes through here, so it takes a
// nesting level even without parentheses or braces.
bool DspCompiler::parseBlock()
{
    NestingScope scope (nesting);
    if (!checkNesting())
        return false;
    if (!acceptToken (DspTokenKind::LeftBrace))
        return parseStatement();
    while (!check (DspTokenKind::RightBrace) && !check (DspTokenKind::End))
    {
        if (acceptToken (DspTokenKind::Semicolon))
            continue;
        if (!parseStatement())
            return false;
    }
    if (!acceptToken (DspTokenKind::RightBrace))
        return setCompileError (current().line, "Missing closing '}'");
    return true;
}

bool DspCompiler::parseStatement()
{
    const DspToken& token = current();
    if (token.kind != DspTokenKind::Identifier)
        return setCompileError (token.line, statementExpected);
    // Keywords arrive as plain identifiers, so they must be recognised before the call test below;
    // otherwise "if (" would be parsed as a call to a function named if.
    if (token.text == "state")
        return parseStateDeclaration();
    if (token.text == "if")
        return parseIf();
    // A call used as a statement still leaves its value on the stack. Storing it in a hidden
    // variable keeps the stack balanced. Only the call itself is parsed, so "lp(x, 1, 0) * 2;"
    // fails at the star.
    if (peek (1).kind == DspTokenKind::LeftParen)
    {
        const int line = token.line;
        if (!parseCall())
            return false;
        acceptToken (DspTokenKind::Semicolon);
        uint16_t discard = 0;
        return variableSlot ("__discard", line, discard) && emitStore (discard, line);
    }
    // These words are skipped and carry no meaning: "let x = 1" compiles exactly like "x = 1", and
    // neither const nor float adds a check.
    if (token.text == "let" || token.text == "var" || token.text == "const" || token.text == "float")
    {
        nextToken();
        if (!check (DspTokenKind::Identifier))
            return setCompileError (current().line, statementExpected);
    }
    return parseAssignment();
}

// Emits no instruction: the slot and its start value go into stateInits. Without an initializer
// the value is 0. The variable is known from here on, so later statements may read it or use
// compound assignment on it.
bool DspCompiler::parseStateDeclaration()
{
    const int stateLine = nextToken().line;
    if (!check (DspTokenKind::Identifier))
        return setCompileError (stateLine, "Expected variable name after 'state'");
    const std::string& name = nextToken().text;
    float value = 0.0f;
    if (acceptToken (DspTokenKind::Assign))
    {
        const bool negative = acceptToken (DspTokenKind::Minus);
        // The constant must be the whole initializer. "state x = 1 / 3;" is refused because a
        // slash follows the number, since nothing here folds constants.
        if (!check (DspTokenKind::Number) || continuesExpression (peek (1).kind))
        {
            // Steps over the number so that the error carries the line of the operator that
            // follows it.
            if (check (DspTokenKind::Number))
                nextToken();
            return setCompileError (current().line,
                                    "'state' initial value must be a constant number (e.g. state x = 0.0;)");
        }
        value = nextToken().number;
        if (negative)
            value = -value;
    }
    acceptToken (DspTokenKind::Semicolon);
    uint16_t slot = 0;
    if (!variableSlot (name, stateLine, slot))
        return false;
    program.stateInits.push_back ({slot, value});
    return true;
}

// Jumps are emitted with target 0 and patched once the target is known. Example: condition at 10
// to 12, JumpIfFalse at 13, body at 14 to 17, Jump at 18, else branch at 19 to 21. JumpIfFalse
// then gets 19 and Jump gets 22. A target may equal the instruction count when the if ends the
// script.
bool DspCompiler::parseIf()
{
    const int ifLine = nextToken().line;
    if (!acceptToken (DspTokenKind::LeftParen))
        return setCompileError (current().line, "Expected '(' after 'if'");
    if (!parseExpression())
        return false;
    if (!acceptToken (DspTokenKind::RightParen))
        return setCompileError (current().line, "Missing ')' after if condition");
    const size_t jumpIfFalse = program.instructions.size();
    if (!emit (DspOp::JumpIfFalse, ifLine) || !parseBlock())
        return false;
    // "else if" needs no case of its own, because parseBlock takes the following if as a single
    // statement. With nested ifs, an else belongs to the nearest one.
    if (check (DspTokenKind::Identifier) && current().text == "else")
    {
        const int elseLine = nextToken().line;
        const size_t jump = program.instructions.size();
        if (!emit (DspOp::Jump, elseLine))
            return false;
        // Taken after the Jump was emitted, so a false condition lands on the first instruction of
        // the else branch and not on the Jump that skips it.
        program.instructions[jumpIfFalse].arg = (uint16_t) program.instructions.size();
        if (!parseBlock())
            return false;
        program.instructions[jump].arg = (uint16_t) program.instructions.size();
    }
    else
    {
        program.instructions[jumpIfFalse].arg = (uint16_t) program.instructions.size();
    }
    return true;
}

bool DspCompiler::parseAssignment()
{
    const DspToken& nameToken = nextToken();
    const std::string& name = nameToken.text;
    const DspTokenKind op = current().kind;
    if (op != DspTokenKind::Assign && op != DspTokenKind::PlusAssign && op != DspTokenKind::MinusAssign
        && op != DspTokenKind::StarAssign)
        return setCompileError (current().line, "Expected '=' after '" + name + "'");
    const int opLine = nextToken().line;

    // The value is parsed before the target gets a slot, so "x = x + 1" with a new x is an
    // unknown-variable error instead of a silent read of an unset register.
    if (op == DspTokenKind::Assign)
    {
        if (!parseExpression())
            return false;
    }
    else
    {
        // The old value must be pushed first, as the left operand. "x -= 2" becomes Load x, Push
        // 2, Subtract, Store x. The right side is a full expression, so "x *= a + b" multiplies by
        // the sum.
        uint16_t slot = 0;
        if (!findVariable (name, slot))
            return setCompileError (nameToken.line,
                                    "Cannot use compound assignment on undeclared variable '" + name + "'");
        if (!emitLoad (slot, nameToken.line) || !parseExpression())
            return false;
        const DspOp combine = op == DspTokenKind::PlusAssign    ? DspOp::Add
                              : op == DspTokenKind::MinusAssign ? DspOp::Subtract
                                                                : DspOp::Multiply;
        if (!emit (combine, opLine))
            return false;
    }
    acceptToken (DspTokenKind::Semicolon);

    // "out" is shorthand for both channels and not a register, so it is caught before a variable
    // of that name could be created.
    if (name == "out")
        return emitOutStore (nameToken.line);
    uint16_t slot = 0;
    return variableSlot (name, nameToken.line, slot) && emitStore (slot, nameToken.line);
}

// Top of the grammar, reached again for parentheses, call arguments and ternary branches. "a > 0 ?
// 1 : 2" emits Load a, Push 0, Greater, Push 1, Push 2, Select. There is no jump: both branches
// are evaluated on every sample, so stateful units in either advance, unlike in an if statement.
bool DspCompiler::parseExpression()
{
    NestingScope scope (nesting);
    if (!checkNesting() || !parseOr())
        return false;
    if (!check (DspTokenKind::Question))
        return true;
    const int line = nextToken().line;
    if (!parseExpression())
        return false;
    if (!acceptToken (DspTokenKind::Colon))
        return setCompileError (current().line, "Expected ':' in ternary expression");
    // Recursing for the last branch makes chains group to the right: "a ? b : c ? d : e" is "a ? b
    // : (c ? d : e)".
    return parseExpression() && emit (DspOp::Select, line);
}

// Shared loop for one precedence level; the operand method parses the next tighter level. Emitting
// each operator right after its right operand groups to the left: "10 - 4 - 3" gives Push 10, Push
// 4, Subtract, Push 3, Subtract, which is 3. Being a loop, a long chain uses no nesting levels.
bool DspCompiler::parseBinaryLevel (bool (DspCompiler::*operand)(), std::span<const BinaryOperator> operators)
{
    if (!(this->*operand)())
        return false;
    for (;;)
    {
        const auto match = std::find_if (operators.begin(), operators.end(),
                                         [this] (const BinaryOperator& o) { return check (o.token); });
        if (match == operators.end())
            return true;
        const int line = nextToken().line;
        if (!(this->*operand)() || !emit (match->op, line))
            return false;
    }
}

// The loosest binary level. Both operands are emitted without a jump, so there is no short
// circuit: calls on the right side run whatever the left side gives. The same holds for And.
bool DspCompiler::parseOr()
{
    static constexpr BinaryOperator operators[] = {{DspTokenKind::Or, DspOp::Or}};
    return parseBinaryLevel (&DspCompiler::parseAnd, operators);
}

bool DspCompiler::parseAnd()
{
    static constexpr BinaryOperator operators[] = {{DspTokenKind::And, DspOp::And}};
    return parseBinaryLevel (&DspCompiler::parseComparison, operators);
}

// All six comparisons share one level, unlike in C, where equality binds looser. "a == b < c" is
// parsed as "(a == b) < c".
bool DspCompiler::parseComparison()
{
    static constexpr BinaryOperator operators[] = {
        {DspTokenKind::Less, DspOp::Less},       {DspTokenKind::LessEqual, DspOp::LessEqual},
        {DspTokenKind::Greater, DspOp::Greater}, {DspTokenKind::GreaterEqual, DspOp::GreaterEqual},
        {DspTokenKind::Equal, DspOp::Equal},     {DspTokenKind::NotEqual, DspOp::NotEqual}};
    return parseBinaryLevel (&DspCompiler::parseAdditive, operators);
}

bool DspCompiler::parseAdditive()
{
    static constexpr BinaryOperator operators[] = {{DspTokenKind::Plus, DspOp::Add},
                                                   {DspTokenKind::Minus, DspOp::Subtract}};
    return parseBinaryLevel (&DspCompiler::parseMultiplicative, operators);
}

// Modulo shares this level and groups to the left, so "7 % 4 * 2" is 3 * 2 = 6.
bool DspCompiler::parseMultiplicative()
{
    // The right operand may carry its own sign (x * -2): operands are unary expressions.
    static constexpr BinaryOperator operators[] = {{DspTokenKind::Star, DspOp::Multiply},
                                                   {DspTokenKind::Slash, DspOp::Divide},
                                                   {DspTokenKind::Percent, DspOp::Modulo}};
    return parseBinaryLevel (&DspCompiler::parseUnary, operators);
}

bool DspCompiler::parseUnary()
{
    // A leading plus changes nothing and emits nothing. It is skipped in a loop, so a run of them
    // costs no recursion.
    while (acceptToken (DspTokenKind::Plus))
    {
    }
    if (!check (DspTokenKind::Minus) && !check (DspTokenKind::Not))
        return parsePrimary();
    // Each minus or not recurses, so it takes a nesting level; a long run of them would otherwise
    // evade the limit.
    NestingScope scope (nesting);
    if (!checkNesting())
        return false;
    const DspOp op = check (DspTokenKind::Minus) ? DspOp::Negate : DspOp::Not;
    const int line = nextToken().line;
    // Postfix order puts the operator after its operand. A negative constant therefore takes two
    // instructions: -2 is Push 2, Negate.
    return parseUnary() && emit (op, line);
}

bool DspCompiler::parsePrimary()
{
    const DspToken& token = current();
    switch (token.kind)
    {
    case DspTokenKind::Number:
        nextToken();
        return emit (DspOp::Push, token.line, 0, token.number);
    case DspTokenKind::LeftParen:
        nextToken();
        if (!parseExpression())
            return false;
        if (!acceptToken (DspTokenKind::RightParen))
            return setCompileError (current().line, "Missing closing ')'");
        return true;
    case DspTokenKind::Identifier:
    {
        // The parenthesis decides which table a name belongs to: "mix" alone reads register p4,
        // while "mix(a, b, x)" is the lerp function.
        if (peek (1).kind == DspTokenKind::LeftParen)
            return parseCall();
        const std::string& name = token.text;
        // Constants are tested before variables, so they win over a script variable of the same
        // name when read.
        if (name == "pi" || name == "PI")
        {
            nextToken();
            return emit (DspOp::Push, token.line, 0, 3.14159274f);
        }
        if (name == "twoPi" || name == "TAU")
        {
            nextToken();
            return emit (DspOp::Push, token.line, 0, 6.28318548f);
        }
        uint16_t slot = 0;
        // Reading never creates a variable, so a misspelt name is reported instead of becoming a
        // new slot.
        if (!findVariable (name, slot))
            return setCompileError (token.line, "Unknown variable '" + name
                                                    + "' (declare persistent memory with 'state " + name + " = 0;')");
        nextToken();
        return emitLoad (slot, token.line);
    }
    default:
        return setCompileError (token.line, "Unexpected token '" + token.text + "'");
    }
}

// Needs the cursor on a name followed by "(", which both callers have checked. Arguments are
// emitted first to last, so they stand on the stack in that order when the function or unit runs.
bool DspCompiler::parseCall()
{
    const DspToken& nameToken = nextToken();
    const std::string& name = nameToken.text;
    nextToken(); // "("

    int argCount = 0;
    bool firstIsLiteral = false;
    float firstLiteral = 0.0f;
    // An empty list is allowed here, as noise() takes no arguments. A trailing comma is not, since
    // an expression must follow each comma.
    if (!check (DspTokenKind::RightParen))
    {
        do
        {
            if (argCount == 0 && check (DspTokenKind::Number))
            {
                firstIsLiteral = true;
                firstLiteral = current().number;
            }
            if (!parseExpression())
                return false;
            ++argCount;
        } while (acceptToken (DspTokenKind::Comma));
    }
    if (!acceptToken (DspTokenKind::RightParen))
        return setCompileError (current().line, "Missing ')' after arguments to " + name + "()");

    if (const DspFunctionDef* fn = findFunction (name))
    {
        if (!checkArity (name, fn->arity, argCount, nameToken.line))
            return false;
        const DspOp op = fn->arity == 1 ? DspOp::Function1 : fn->arity == 2 ? DspOp::Function2 : DspOp::Function3;
        return emit (op, nameToken.line, fn->index);
    }
    const DspUnitDef* unit = findUnit (name);
    if (unit == nullptr)
        return setCompileError (nameToken.line, "Unknown function '" + name
                                                    + "()' \xE2\x80\x94 click Guide for supported DSP functions");
    // The mask gathers over all calls: bufWrite(2, x) adds bit 2, which is 4. A wrong argument
    // count leaves it alone, and allocateUnit then reports the error.
    if (unit->kind == DspUnitKind::BufWrite || unit->kind == DspUnitKind::BufRead)
    {
        // Only buffers a script can name get memory; a computed index may name any of them.
        // Compared as a float first, so a huge literal never reaches the integer conversion.
        if (argCount == unit->arity && firstIsLiteral && firstLiteral < (float) dspSharedBufferCount)
            program.usedBufferMask |= 1u << (int) firstLiteral;
        else if (argCount == unit->arity)
            program.usedBufferMask |= 0xFFu;
    }
    if (unit->kind == DspUnitKind::EmitNote)
        writesMidi = true;
    return allocateUnit (*unit, argCount, nameToken.line);
}

// ---- sections ----

bool DspCompiler::compileSection()
{
    if (!isPost)
        parseHeaderDirectives();
    if (!tokenizeScript())
        return false;
    // Only the End token is left, as when the post section holds nothing but comments. That is no
    // error: the program stays empty and compileScript attaches no post stage.
    if (isPost && tokenList.size() == 1)
    {
        result.ok = true;
        return true;
    }
    if (!parseSectionBody())
        return false;

    // A script that produces nothing is refused here, before a type is inferred. The line given is
    // the first of the section, as no single statement is to blame.
    if (!writesAudio && !writesCv && !writesMidi)
        return setCompileError (lineOffset + 1, isPost
                                                    ? "In // @post section, assign 'outL/outR = ...;' (or 'out = ...;')"
                                                    : "Assign 'outL/outR = ...;', 'outCV = ...;', or call "
                                                      "'emitNote(...);'");
    const int count = (int) program.instructions.size();
    // A post section runs once on the mixed result, so its type is fixed and its note reads do not
    // make it a synth.
    if (isPost)
    {
        program.type = (uint8_t) DspProgramType::Effect;
        result.ok = true;
        result.writesAudio = writesAudio;
        result.writesCv = writesCv;
        result.instructionCount = count;
        return true;
    }

    // An explicit type stands as it is. Otherwise audio output decides first: without it, emitNote
    // wins over outCV, so a script with both becomes a MIDI generator. With audio, reading a note
    // makes a synth; if no note is read it is an effect, even when it also writes outCV.
    if (!typeExplicit)
    {
        if (writesMidi && !writesAudio)
            program.type = (uint8_t) DspProgramType::MidiGenerator;
        else if (writesCv && !writesAudio)
            program.type = (uint8_t) DspProgramType::Modulator;
        else if (readsNote && writesAudio)
            program.type = (uint8_t) DspProgramType::Synth;
        else
            program.type = (uint8_t) DspProgramType::Effect;
    }
    // Indexed by the program type, so the order must follow the values of DspProgramType; the mask
    // keeps the index within the four names.
    static constexpr const char* moduleTypes[] = {"fx", "synth", "mod", "midi"};
    result.ok = true;
    result.moduleType = moduleTypes[program.type & 3];
    result.writesAudio = writesAudio;
    result.writesCv = writesCv;
    result.writesMidi = writesMidi;
    result.readsMidi = readsNote;
    result.instructionCount = count;
    return true;
}

namespace
{
// Needed before compiling a second time into the same program: the compiler appends, so
// instructions, units and variable slots of the first pass would otherwise remain.
void resetProgram (DspCompiledProgram& program)
{
    program.type = 0;
    program.instructions.clear();
    program.units.clear();
    program.stateInits.clear();
    program.usedBufferMask = 0;
    program.registerCount = firstUserSlot;
    program.voiceCount = dspMaxVoices;
    program.post.reset();
}

// Trades polyphony for cost. A synth of 200 instructions starts at 8 voices, and one delay lowers
// it to 6, without a warning. With 300 instructions and two delays it goes from 6 to 4, with a
// warning. Only the voice section is counted, since the post program is stored separately.
void assignVoices (DspCompiledProgram& program, DspScriptResult& result)
{
    if (program.type != (uint8_t) DspProgramType::Synth)
    {
        program.voiceCount = 1;
        result.maxVoices = 1;
        result.heavyWarning = false;
        return;
    }
    const int n = (int) program.instructions.size();
    int heavy = 0;
    // Counts units, not buffers: one bufWrite with one bufRead already makes two heavy units and
    // limits the synth to 4 voices.
    for (const auto& unit : program.units)
        if (unit.kind < dspUnitKindCount && dspUnits[unit.kind].heavy)
            ++heavy;
    const int base = n < 141 ? 12 : n < 241 ? 8 : n < 381 ? 6 : 4;
    int voices = base;
    if (heavy == 1)
        voices = std::min (base, 6);
    else if (heavy == 2 || heavy == 3)
        voices = std::min (base, 4);
    else if (heavy >= 4)
        voices = 3;
    program.voiceCount = voices;
    result.maxVoices = voices;
    result.heavyWarning = voices <= 6 && (n > 240 || heavy >= 2);
}
} // namespace

// The program must be fresh, and after a failure it may hold a partial compile, so the caller must
// not run it. Text before a post marker is compiled first, because its type decides whether the
// marker means anything.
bool compileScript (std::string_view source, DspCompiledProgram& program, DspScriptResult& result)
{
    const DspScriptSections sections = splitScriptSections (source);
    if (!sections.post.empty())
    {
        DspCompiler voice (sections.voice, program, result, 0, false);
        if (!voice.compileSection())
            return false;
        if (program.type == (uint8_t) DspProgramType::Synth)
        {
            // The post section becomes a program of its own with separate registers and units, so
            // it cannot see variables of the voice section. The marker's line is passed as offset
            // to keep error lines right for the whole script.
            auto post = std::make_unique<DspCompiledProgram>();
            DspScriptResult postResult;
            DspCompiler postCompiler (sections.post, *post, postResult, sections.markerLine, true);
            if (!postCompiler.compileSection())
            {
                // The post compiler reported into its own result, so its error is copied to the
                // one the caller reads.
                result.error = postResult.error;
                result.errorLine = postResult.errorLine;
                result.ok = false;
                return false;
            }
            if (!post->instructions.empty())
            {
                result.postInstructionCount = (int) post->instructions.size();
                if (postResult.writesCv)
                    result.writesCv = true;
                program.post = std::move (post);
            }
        }
        else
        {
            // Not a synth: the marker is an ordinary comment and the whole text is one section.
            resetProgram (program);
            result = DspScriptResult{};
            DspCompiler whole (source, program, result, 0, false);
            if (!whole.compileSection())
                return false;
        }
    }
    else
    {
        DspCompiler whole (source, program, result, 0, false);
        if (!whole.compileSection())
            return false;
    }
    // Comes last because it needs the final type, instruction count and units of whichever pass
    // was kept.
    assignVoices (program, result);
    return true;
}

} // namespace tolva::kavel
