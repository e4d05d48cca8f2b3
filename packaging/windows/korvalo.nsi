; Korvalo's Windows installer: korvalo-setup-<version>.exe, made by scripts/package-windows.sh,
; which gathers the files in STAGE and lists them in FILES (File lines) and UNFILES (Delete and
; RMDir lines), so that the uninstaller removes exactly what was installed.
;   makensis -DVERSION=0.2.0 -DSTAGE=DIR -DFILES=NSH -DUNFILES=NSH -DSIZE_KB=N -DOUTFILE=FILE korvalo.nsi
; /S installs (and uninstall.exe /S uninstalls) without asking anything.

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
!insertmacro Required SIZE_KB
!insertmacro Required OUTFILE

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Korvalo"

Name "Korvalo ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\Korvalo"
BrandingText "Korvalo ${VERSION}"

!include "MUI2.nsh"
!include "x64.nsh"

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

Section "Korvalo"
  SetOutPath "$INSTDIR"
  !include "${FILES}"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  ; The scheduled run, written for this folder and disabled: the administrator creates it with
  ; schtasks /Create /XML and chooses the account it runs as (README.md, "Windows").
  FileOpen $0 "$INSTDIR\korvalo-transfer-task.xml" w
  FileWriteUTF16LE /BOM $0 '<?xml version="1.0" encoding="UTF-16"?>$\r$\n'
  FileWriteUTF16LE $0 '<Task version="1.2" xmlns="http://schemas.microsoft.com/windows/2004/02/mit/task">$\r$\n'
  FileWriteUTF16LE $0 '  <RegistrationInfo><Description>Korvalo: the products of the point-of-sale database into the web shop, every night (korvalo-transfer products-2008).</Description></RegistrationInfo>$\r$\n'
  FileWriteUTF16LE $0 '  <Triggers><CalendarTrigger><StartBoundary>2024-01-01T02:30:00</StartBoundary><Enabled>true</Enabled><ScheduleByDay><DaysInterval>1</DaysInterval></ScheduleByDay></CalendarTrigger></Triggers>$\r$\n'
  FileWriteUTF16LE $0 '  <Settings><Enabled>false</Enabled><MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy><DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries><ExecutionTimeLimit>PT2H</ExecutionTimeLimit><StartWhenAvailable>true</StartWhenAvailable></Settings>$\r$\n'
  FileWriteUTF16LE $0 '  <Actions Context="Author"><Exec><Command>"$INSTDIR\korvalo-transfer.exe"</Command><Arguments>products-2008 --quiet</Arguments><WorkingDirectory>$INSTDIR</WorkingDirectory></Exec></Actions>$\r$\n'
  FileWriteUTF16LE $0 '</Task>$\r$\n'
  FileClose $0

  ; The window's entry in the Start menu, once the window is part of the build.
  SetShellVarContext all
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
SectionEnd

Section "Uninstall"
  !include "${UNFILES}"
  Delete "$INSTDIR\korvalo-transfer-task.xml"
  Delete "$INSTDIR\uninstall.exe"
  SetShellVarContext all
  Delete "$SMPROGRAMS\Korvalo.lnk"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
  ; Only if nothing else was put there: the site's own files stay where they were.
  RMDir "$INSTDIR"
SectionEnd
