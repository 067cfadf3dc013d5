; MSDOS.SYS of Tamblin DOS: the start-up configuration text. IO.SYS of this DOS does not
; read it; it is kept for tools that look for the file and its usual size.
%macro LINE 1
        db %1, 13, 10
%endmacro
        LINE "; MSDOS.SYS - start-up settings of Tamblin DOS"
        LINE ";"
        LINE "; Tamblin DOS starts IO.SYS, reads CONFIG.SYS, then runs COMMAND.COM and"
        LINE "; AUTOEXEC.BAT. It has no graphical shell, no boot menu and no logo, so the"
        LINE "; options below only record that; IO.SYS does not read this file."
        LINE ""
        LINE "[Options]"
        LINE "BootGUI=0"
        LINE "BootMenu=0"
        LINE "Logo=0"
        LINE "Network=0"
        LINE ""
        LINE "; The lines below make this file longer than 1024 bytes, as tools expect."
%rep 12
        LINE ";xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
%endrep
%if ($-$$) <= 1024
%error MSDOS.SYS must be longer than 1024 bytes
%endif
