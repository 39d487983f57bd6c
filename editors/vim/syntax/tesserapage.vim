" Vim syntax file for Tessera script pages (.tsp), filetype "tesserapage": HTML with script passages between
" <% and %>, and output passages opened by <%=.
if exists("b:current_syntax")
  finish
endif
runtime! syntax/html.vim
unlet! b:current_syntax
syntax include @tssScript syntax/tessera.vim
syntax region tspPassage matchgroup=tspMarker start=/<%=\=/ end=/%>/ contains=@tssScript
" HTML regions (headings, tags, attribute values) admit the passages through its preprocessor cluster.
syntax cluster htmlPreproc add=tspPassage
highlight default link tspMarker Delimiter
let b:current_syntax = "tesserapage"
