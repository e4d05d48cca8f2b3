; Korvalo's Windows installer: korvalo-setup-<version>.exe, made by scripts/package-windows.sh,
; which gathers the files in STAGE and lists them in FILES (File lines) and UNFILES (Delete and
; RMDir lines), so that the uninstaller removes exactly what was installed. TASKS writes each
; scheduled task's definition (packaging/windows/*-task.xml.in) for the install folder; UNTASKS
; removes those files and, on an uninstall, the tasks registered from them.
;   makensis -DVERSION=0.2.0 -DSTAGE=DIR -DFILES=NSH -DUNFILES=NSH -DTASKS=NSH -DUNTASKS=NSH
;            -DSIZE_KB=N -DOUTFILE=FILE korvalo.nsi
; /S installs (and uninstall.exe /S uninstalls) without asking anything.
;
; An install over an older version first runs that version's uninstaller with /UPGRADE, so that
; exactly the new version's files are left and the registered tasks stay. While korvalo.exe or
; korvalo-transfer.exe runs from the folder nothing is changed: the installer asks for it to be
; closed, or under /S ends with exit code 2; either way with a line in %TEMP%\korvalo-setup.log.

; A 64-bit installer for a 64-bit program (and Wine without its 32-bit half runs it).
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel admin

!macro Required NAME
  !ifndef ${NAME}
    !error "${NAME} is given by scripts/package-windows.sh"
  !endif
!macroend
!insertmacro Required VERSION
!insertmacro Required STAGE
!insertmacro Required FILES
!insertmacro Required UNFILES
!insertmacro Required TASKS
!insertmacro Required UNTASKS
!insertmacro Required SIZE_KB
!insertmacro Required OUTFILE

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Korvalo"

Name "Korvalo ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\Korvalo"
; An upgrade goes where the installed version is, unless /D names another folder.
InstallDirRegKey HKLM "${UNINSTALL_KEY}" "InstallLocation"
; A file that cannot be written fails the install rather than leaving the old one in place.
AllowSkipFiles off
BrandingText "Korvalo ${VERSION}"

!include "MUI2.nsh"
!include "x64.nsh"
!include "LogicLib.nsh"
!include "FileFunc.nsh"

!define MUI_ICON "${STAGE}/korvalo.ico"
!define MUI_UNICON "${STAGE}/korvalo.ico"
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "Turkish"
!insertmacro MUI_LANGUAGE "English"

VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=${LANG_ENGLISH} "ProductName" "Korvalo"
VIAddVersionKey /LANG=${LANG_ENGLISH} "FileDescription" "Korvalo setup"
VIAddVersionKey /LANG=${LANG_ENGLISH} "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "LegalCopyright" "Korvalo maintainers"

Function .onInit
  ; A 64-bit program: its files go to the 64-bit Program Files and its keys to the 64-bit registry.
  ${IfNot} ${RunningX64}
    MessageBox MB_ICONSTOP "Korvalo needs 64-bit Windows." /SD IDOK
    Abort
  ${EndIf}
  SetRegView 64
FunctionEnd

Function un.onInit
  SetRegView 64
FunctionEnd

; Both halves write what went wrong, and what they did, to one log for whoever ran them silently.
!macro Helpers UN
Function ${UN}Log
  Exch $R0
  Push $R1
  ClearErrors
  FileOpen $R1 "$TEMP\korvalo-setup.log" a
  ${IfNot} ${Errors}
    FileSeek $R1 0 END
    FileWrite $R1 "Korvalo ${VERSION}: $R0$\r$\n"
    FileClose $R1
  ${EndIf}
  DetailPrint $R0
  Pop $R1
  Pop $R0
FunctionEnd

; Whether one program is running from the folder: Windows refuses to open a running program's
; file for writing.
Function ${UN}AddIfRunning
  Exch $R0  ; the program's file name
  Exch
  Exch $R1  ; the list so far
  Push $R2
  ${If} ${FileExists} "$INSTDIR\$R0"
    ClearErrors
    FileOpen $R2 "$INSTDIR\$R0" a
    ${If} ${Errors}
      StrCpy $R1 "$R1 $R0"
    ${Else}
      FileClose $R2
    ${EndIf}
  ${EndIf}
  Pop $R2
  Exch
  Pop $R0
  Exch $R1
FunctionEnd

; A running program keeps its files: they could be neither replaced nor removed, so nothing is
; changed while one runs.
Function ${UN}RefuseWhileRunning
  Push $R0
  retry:
  Push ""
  Push "korvalo.exe"
  Call ${UN}AddIfRunning
  Push "korvalo-transfer.exe"
  Call ${UN}AddIfRunning
  Pop $R0
  ${If} $R0 != ""
    Push "Korvalo is running from $INSTDIR ($R0 ): nothing was changed; close it and run this again"
    Call ${UN}Log
    ${If} ${Silent}
      SetErrorLevel 2
      Quit
    ${EndIf}
    MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "Korvalo çalışıyor ($R0 ). Kapatıp Yeniden Dene'ye basın.$\r$\n$\r$\nKorvalo is running ($R0 ). Close it, then press Retry." IDRETRY retry
    SetErrorLevel 1
    Quit
  ${EndIf}
  Pop $R0
FunctionEnd
!macroend
!insertmacro Helpers ""
!insertmacro Helpers "un."

; The text on the stack, with the five characters that XML reserves written as entities: a folder
; such as D:\R&D\Korvalo goes into the task definitions as it is.
Function XmlEscape
  Exch $R0
  Push $R1
  Push $R2
  Push $R3
  StrCpy $R1 ""
  StrCpy $R3 0
  ${Do}
    StrCpy $R2 $R0 1 $R3
    ${IfThen} $R2 == "" ${|} ${ExitDo} ${|}
    ${If} $R2 == "&"
      StrCpy $R1 "$R1&amp;"
    ${ElseIf} $R2 == "<"
      StrCpy $R1 "$R1&lt;"
    ${ElseIf} $R2 == ">"
      StrCpy $R1 "$R1&gt;"
    ${ElseIf} $R2 == '"'
      StrCpy $R1 "$R1&quot;"
    ${ElseIf} $R2 == "'"
      StrCpy $R1 "$R1&apos;"
    ${Else}
      StrCpy $R1 "$R1$R2"
    ${EndIf}
    IntOp $R3 $R3 + 1
  ${Loop}
  StrCpy $R0 $R1
  Pop $R3
  Pop $R2
  Pop $R1
  Exch $R0
FunctionEnd

Section "Korvalo"
  Call RefuseWhileRunning
  ; The version installed here goes first, by its own uninstaller, which knows the files it put
  ; down (this version may no longer ship some); in place (_?=), so that it is awaited.
  ${If} ${FileExists} "$INSTDIR\uninstall.exe"
    ClearErrors
    ExecWait '"$INSTDIR\uninstall.exe" /S /UPGRADE _?=$INSTDIR' $0
    ${If} ${Errors}
    ${OrIf} $0 != 0
      Push "the installed version's uninstaller failed ($0); nothing more was changed"
      Call Log
      ${IfNot} ${Silent}
        MessageBox MB_ICONSTOP "Korvalo'nun kurulu sürümü kaldırılamadı ($0).$\r$\nThe installed version of Korvalo could not be removed ($0)."
      ${EndIf}
      SetErrorLevel 2
      Quit
    ${EndIf}
    Delete "$INSTDIR\uninstall.exe"
  ${EndIf}

  SetOutPath "$INSTDIR"
  !include "${FILES}"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  ; The scheduled runs, written for this folder: the administrator registers them with
  ; schtasks /Create /XML (README.md, "Windows"). $APPDATA is ProgramData for every user.
  SetShellVarContext all
  Push $INSTDIR
  Call XmlEscape
  Pop $R8
  Push $APPDATA
  Call XmlEscape
  Pop $R7
  !include "${TASKS}"

  ; The window's entry in the Start menu, once the window is part of the build.
  ${If} ${FileExists} "$INSTDIR\korvalo.exe"
    CreateShortCut "$SMPROGRAMS\Korvalo.lnk" "$INSTDIR\korvalo.exe" "" "$INSTDIR\korvalo.ico"
  ${EndIf}

  ; The system's list of installed programs.
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "Korvalo"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "Korvalo maintainers"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\korvalo.ico"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" ${SIZE_KB}
  Push "installed in $INSTDIR"
  Call Log
SectionEnd

Section "Uninstall"
  Call un.RefuseWhileRunning
  ; /UPGRADE: a newer version's installer replaces this one's files. The registered tasks, the
  ; Start menu entry and the apps list entry stay for it.
  ClearErrors
  ${GetOptions} $CMDLINE "/UPGRADE" $R0
  ${If} ${Errors}
    StrCpy $R9 "uninstall"
  ${Else}
    StrCpy $R9 "upgrade"
  ${EndIf}
  !include "${UNFILES}"
  !include "${UNTASKS}"
  Delete "$INSTDIR\uninstall.exe"
  ${If} $R9 == "uninstall"
    SetShellVarContext all
    Delete "$SMPROGRAMS\Korvalo.lnk"
    DeleteRegKey HKLM "${UNINSTALL_KEY}"
  ${EndIf}
  ; Only if nothing else was put there: the site's own files stay where they were.
  RMDir "$INSTDIR"
  Push "removed from $INSTDIR ($R9)"
  Call un.Log
SectionEnd
