" Tessera scripts (.tss) and script pages (.tsp). Set outright: Vim's own detection
" takes a page that starts with <!DOCTYPE for plain HTML.
autocmd BufRead,BufNewFile *.tss set filetype=tessera
autocmd BufRead,BufNewFile *.tsp set filetype=tesserapage
