" Vim syntax file for Tessera scripts (.tss), filetype "tessera".
" Names and keywords are case-insensitive; a string cannot span lines.
if exists("b:current_syntax")
  finish
endif
syntax case ignore
syntax sync fromstart

syntax keyword tssKeyword begin end if then else while do repeat until for to downto
syntax keyword tssKeyword case of try except finally raise
syntax keyword tssStorage const var script procedure function
syntax keyword tssBoolean true false
syntax keyword tssOperatorWord and or xor not div mod
syntax keyword tssType integer float string boolean mult add all array contained
syntax match tssTypeAfterColon /:\s*\(integer\|float\|string\|boolean\|mult\|add\|all\|array\)\>/ contains=tssType

syntax match tssAssign /:=/
syntax match tssOperator /<>\|<=\|>=\|[-+*\/=<>]/

syntax match tssNumber /\<\d\+\>/
syntax match tssFloat /\<\d\+\(\.\d\+\([eE][+-]\=\d\+\)\=\|[eE][+-]\=\d\+\)\>/
syntax match tssHex /\$\x\+\>/
syntax match tssCharCode /#\(\$\x\+\|\d\+\)/
syntax region tssString start=/'/ skip=/''/ end=/'/ end=/$/ oneline contains=tssQuote
syntax match tssQuote /''/ contained

syntax region tssSwitch start=/{\$/ end=/}/ contains=tssString
syntax region tssComment start=/{\$\@!/ end=/}/ contains=@Spell
syntax match tssLineComment "//.*$" contains=@Spell

highlight default link tssKeyword Statement
highlight default link tssStorage StorageClass
highlight default link tssBoolean Boolean
highlight default link tssOperatorWord Operator
highlight default link tssOperator Operator
highlight default link tssAssign Operator
highlight default link tssType Type
highlight default link tssNumber Number
highlight default link tssFloat Float
highlight default link tssHex Number
highlight default link tssCharCode Character
highlight default link tssString String
highlight default link tssQuote SpecialChar
highlight default link tssSwitch PreProc
highlight default link tssComment Comment
highlight default link tssLineComment Comment

let b:current_syntax = "tessera"
