; Stonemoor Setup: puts Launcher.exe and hdiffz.dll into the game folder, makes the shortcuts and the
; uninstaller, and starts the launcher, which installs the game itself ("Launcher.exe --install").
; Built by scripts/lib/windows-setup.sh:
;   makensis -DLAUNCHER_EXE=<Launcher.exe> -DHDIFFZ_DLL=<hdiffz.dll> -DICON=<icon.ico>
;            -DWIZARD_BMP=<164 x 314 BMP> -DSIZE_KB=<size of the two programs>
;            -DOUTFILE=<Stonemoor Setup.exe> [-DSIGN_COMMAND=<command taking the file's path>] Setup.nsi
; Command line of the Setup: /S (silent), /D=<folder> (last, unquoted), /NODESKTOP (no desktop
; shortcut), /NOLAUNCH (the launcher is not started at the end).
; A 64-bit Setup, like the launcher that it carries (which needs 64-bit Windows).
Target amd64-unicode
ManifestDPIAware true
RequestExecutionLevel user
SetCompressor /SOLID lzma

!include MUI2.nsh
!include LogicLib.nsh
!include FileFunc.nsh

!ifndef LAUNCHER_EXE | HDIFFZ_DLL | ICON | WIZARD_BMP | SIZE_KB | OUTFILE
  !error "LAUNCHER_EXE, HDIFFZ_DLL, ICON, WIZARD_BMP, SIZE_KB and OUTFILE must be defined"
!endif
!ifdef SIGN_COMMAND
  ; The uninstaller that the Setup writes carries a signature too.
  !uninstfinalize '${SIGN_COMMAND} "%1"' = 0
!endif

; The Setup's version is its launcher's (the version resource of Launcher.exe).
!getdllversion "${LAUNCHER_EXE}" LAUNCHER_VERSION_
!define VERSION "${LAUNCHER_VERSION_1}.${LAUNCHER_VERSION_2}.${LAUNCHER_VERSION_3}.${LAUNCHER_VERSION_4}"
!define PRODUCT "Stonemoor Alpha"
!define PUBLISHER "Stonemoor"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Stonemoor"
!define SHORTCUT "${PRODUCT}.lnk"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\Stonemoor"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "${PRODUCT} Setup ${VERSION}"
ShowInstDetails show
ShowUninstDetails show

VIProductVersion "${VERSION}"
VIAddVersionKey /LANG=1033 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=1033 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=1033 "FileDescription" "${PRODUCT} Setup"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "LegalCopyright" "${PUBLISHER}"

Var NoLaunch          ; /NOLAUNCH
Var ElevatedRun       ; /ELEVATED: this run was started with administrator rights by the one below
Var DoneElevated      ; the folder needed administrator rights and a run with them installed it
Var UninstallSummary  ; the launcher's line about the files it left

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING
!define MUI_WELCOMEFINISHPAGE_BITMAP "${WIZARD_BMP}"
!define MUI_UNWELCOMEFINISHPAGE_BITMAP "${WIZARD_BMP}"
; The details stay on screen until the player goes on.
!define MUI_FINISHPAGE_NOAUTOCLOSE
!define MUI_UNFINISHPAGE_NOAUTOCLOSE
!define MUI_COMPONENTSPAGE_NODESC

!define MUI_WELCOMEPAGE_TEXT "Setup installs the ${PRODUCT} launcher for you (no administrator rights are needed in the folder it suggests). The launcher then downloads and installs the game, and keeps it up to date.$\r$\n$\r$\nClick Next to continue."
!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_COMPONENTS
!define MUI_DIRECTORYPAGE_TEXT_TOP "The launcher and the game go into this folder. Another folder is fine; one that your user cannot change (such as one in Program Files) asks for administrator rights."
!define MUI_PAGE_CUSTOMFUNCTION_LEAVE DirectoryLeave
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!define MUI_FINISHPAGE_TEXT "The launcher is installed. It installs the game when it starts."
!define MUI_FINISHPAGE_RUN
!define MUI_FINISHPAGE_RUN_TEXT "Start the launcher and install the game"
!define MUI_FINISHPAGE_RUN_FUNCTION StartLauncher
!insertmacro MUI_PAGE_FINISH

!define MUI_UNCONFIRMPAGE_TEXT_TOP "The launcher and the game's files are removed from this folder. Files of your own (saves, screenshots) stay."
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!define MUI_FINISHPAGE_TEXT "${PRODUCT} has been removed from your computer.$\r$\n$\r$\n$UninstallSummary"
!insertmacro MUI_UNPAGE_FINISH

!insertmacro MUI_LANGUAGE "English"

; ---- installation ----

Section "${PRODUCT} launcher" SecLauncher
  SectionIn RO
  AddSize ${SIZE_KB}
  ${If} $DoneElevated == 1
    DetailPrint "Installed in $INSTDIR with administrator rights"
    Return
  ${EndIf}
  SetOutPath "$INSTDIR"
  Call InstallLauncherFiles
  WriteUninstaller "$INSTDIR\Uninstall.exe"
  ; The launcher takes its working folder as the game folder: the shortcut's is $INSTDIR ($OUTDIR).
  CreateShortCut "$SMPROGRAMS\${SHORTCUT}" "$INSTDIR\Launcher.exe" "" "$INSTDIR\Launcher.exe" 0
  Call InstalledVersion
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "$R0"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\Launcher.exe,0"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\Uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\Uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ; In KB; the game adds to it once the launcher has installed it (a later Setup run counts it).
  ${GetSize} "$INSTDIR" "/S=0K" $R0 $R1 $R2
  IntFmt $R0 "0x%08X" $R0
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" "$R0"
SectionEnd

Section "Desktop shortcut" SecDesktop
  ${If} $DoneElevated == 1
    Return
  ${EndIf}
  SetOutPath "$INSTDIR"
  CreateShortCut "$DESKTOP\${SHORTCUT}" "$INSTDIR\Launcher.exe" "" "$INSTDIR\Launcher.exe" 0
SectionEnd

Function .onInit
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/NOLAUNCH" $R1
  ${IfNot} ${Errors}
    StrCpy $NoLaunch 1
  ${EndIf}
  ClearErrors
  ${GetOptions} $R0 "/ELEVATED" $R1
  ${IfNot} ${Errors}
    StrCpy $ElevatedRun 1
  ${EndIf}
  ClearErrors
  ${GetOptions} $R0 "/NODESKTOP" $R1
  ${IfNot} ${Errors}
    SectionSetFlags ${SecDesktop} 0
  ${EndIf}
FunctionEnd

; Empty when this user can make files in $INSTDIR (made when missing), else the error flag.
Function CheckFolderWritable
  ClearErrors
  CreateDirectory "$INSTDIR"
  FileOpen $R9 "$INSTDIR\.stonemoor-setup-check" w
  ${IfNot} ${Errors}
    FileClose $R9
    Delete "$INSTDIR\.stonemoor-setup-check"
  ${EndIf}
FunctionEnd

; A folder that this user cannot change: the Setup runs again with administrator rights (the
; system's prompt), silently for that folder, and this run starts the launcher afterwards with the
; player's own rights.
Function DirectoryLeave
  Call CheckFolderWritable
  ${IfNot} ${Errors}
    Return
  ${EndIf}
  ${If} $ElevatedRun == 1
    MessageBox MB_OK|MB_ICONSTOP "Setup cannot write to $INSTDIR, not even with administrator rights. Please choose another folder." /SD IDOK
    Abort
  ${EndIf}
  MessageBox MB_OKCANCEL|MB_ICONINFORMATION "Your user cannot change $INSTDIR. Setup asks for administrator rights to install there." /SD IDOK IDOK +2
  Abort
  StrCpy $R1 ""
  ${IfNot} ${SectionIsSelected} ${SecDesktop}
    StrCpy $R1 "/NODESKTOP "
  ${EndIf}
  ClearErrors
  ExecShellWait "runas" "$EXEPATH" "/S /ELEVATED /NOLAUNCH $R1/D=$INSTDIR"
  ${If} ${Errors}
  ${OrIfNot} ${FileExists} "$INSTDIR\Launcher.exe"
    MessageBox MB_OK|MB_ICONEXCLAMATION "The launcher was not installed in $INSTDIR (administrator rights were not given). Please choose another folder." /SD IDOK
    Abort
  ${EndIf}
  StrCpy $DoneElevated 1
FunctionEnd

; The launcher and the diff library, unless the folder holds a launcher as new as this one or newer
; (the game's own updates bring theirs): then both stay as they are.
Function InstallLauncherFiles
  GetDLLVersionLocal "${LAUNCHER_EXE}" $R2 $R3
  ${If} ${FileExists} "$INSTDIR\Launcher.exe"
    ClearErrors
    GetDLLVersion "$INSTDIR\Launcher.exe" $R0 $R1
    ${IfNot} ${Errors}
      StrCpy $R4 0
      ${If} $R0 U> $R2
        StrCpy $R4 1
      ${ElseIf} $R0 == $R2
      ${AndIf} $R1 U>= $R3
        StrCpy $R4 1
      ${EndIf}
      ${If} $R4 == 1
        DetailPrint "The launcher in $INSTDIR is as new as this Setup's (${VERSION}) or newer: it stays"
        Return
      ${EndIf}
    ${EndIf}
    DetailPrint "The launcher in $INSTDIR is older than this Setup's (${VERSION}): it is replaced"
  ${EndIf}
  SetOverwrite on
  File "/oname=Launcher.exe" "${LAUNCHER_EXE}"
  File "/oname=hdiffz.dll" "${HDIFFZ_DLL}"
FunctionEnd

; "major.minor.patch.build" of the launcher in $INSTDIR, in $R0.
Function InstalledVersion
  GetDLLVersion "$INSTDIR\Launcher.exe" $R0 $R1
  IntOp $R2 $R0 >> 16
  IntOp $R3 $R0 & 0xFFFF
  IntOp $R4 $R1 >> 16
  IntOp $R5 $R1 & 0xFFFF
  StrCpy $R0 "$R2.$R3.$R4.$R5"
FunctionEnd

; The launcher installs the latest build of the game ("--install"; in a folder that holds the game
; it only checks for updates), in the game folder as its working folder.
Function StartLauncher
  SetOutPath "$INSTDIR"
  Exec '"$INSTDIR\Launcher.exe" --install'
FunctionEnd

; A silent installation starts the launcher too, unless /NOLAUNCH says otherwise; an interactive one
; leaves that to the finish page's check box.
Function .onInstSuccess
  ${If} ${Silent}
  ${AndIf} $NoLaunch != 1
    Call StartLauncher
  ${EndIf}
FunctionEnd

; ---- uninstallation ----

; Each line of $R1 as a line of the details.
Function un.DetailLines
  StrCpy $R5 ""
  StrCpy $R6 0
  ${Do}
    StrCpy $R7 $R1 1 $R6
    ${If} $R7 == ""
      ${ExitDo}
    ${EndIf}
    IntOp $R6 $R6 + 1
    ${If} $R7 == "$\n"
      DetailPrint "$R5"
      StrCpy $R5 ""
    ${ElseIf} $R7 != "$\r"
      StrCpy $R5 "$R5$R7"
    ${EndIf}
  ${Loop}
  ${If} $R5 != ""
    DetailPrint "$R5"
  ${EndIf}
FunctionEnd

Section "Uninstall"
  ; The launcher removes the files that the game's builds and patches installed (its record of
  ; them) and names the files that it leaves: the player's own. Its run log of this goes to the
  ; user's own folder (%LOCALAPPDATA%\Stonemoor\logs), which outlives the game folder.
  SetOutPath "$INSTDIR"
  DetailPrint "Removing the game's files"
  ${If} ${FileExists} "$INSTDIR\Launcher.exe"
    nsExec::ExecToStack '"$INSTDIR\Launcher.exe" --uninstall'
    Pop $R0
    Pop $R1
  ${Else}
    StrCpy $R0 0
    StrCpy $R1 "The launcher is missing: the game's files are left in place"
  ${EndIf}
  ; The output's last line break is not part of the text shown.
  StrCpy $R2 $R1 2 -2
  ${If} $R2 == "$\r$\n"
    StrCpy $R1 $R1 -2
  ${EndIf}
  Call un.DetailLines
  ${If} $R0 != 0
    SetOutPath "$TEMP"
    MessageBox MB_OK|MB_ICONSTOP "The game's files could not all be removed:$\r$\n$R1$\r$\nClose the game and the launcher and run the uninstaller again." /SD IDOK
    SetErrorLevel 2
    Abort "The game's files could not all be removed"
  ${EndIf}
  StrCpy $UninstallSummary "$R1"
  SetOutPath "$TEMP"

  ; The launcher's own files.
  Delete "$INSTDIR\Launcher.exe"
  Delete "$INSTDIR\Launcher_old.exe"
  Delete "$INSTDIR\hdiffz.dll"
  Delete "$INSTDIR\Launcher.files"
  Delete "$INSTDIR\Launcher.state"
  Delete "$INSTDIR\Launcher.listcache"
  Delete "$INSTDIR\.rvupdate.lock"
  RMDir /r "$INSTDIR\.rvupdate"
  RMDir /r "$INSTDIR\logs"
  Delete "$INSTDIR\Uninstall.exe"
  ; Only when nothing of the player's is left in it.
  RMDir "$INSTDIR"

  Delete "$SMPROGRAMS\${SHORTCUT}"
  Delete "$DESKTOP\${SHORTCUT}"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd
