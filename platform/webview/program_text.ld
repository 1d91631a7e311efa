/* Added to the linker's default script for a program file that carries the web-view module. The program's
   own end of the web-view process runs only while a window is open; its code gets 64 KiB windows of its own
   (the kernel maps a file's pages in such windows around each page read), so a program that lives in the
   tray keeps none of it in memory. The libraries are built with a section per function, and only functions
   whose names hold its namespace move: copies of inline and template functions it shares with the rest of
   the program stay beside the code that runs in the tray. */
SECTIONS
{
  .text.webview ALIGN(0x10000) : {
    *libtessel_webview.a:*(.text.*8platform7webview*)
    *libtessel_webview_common.a:*(.text.*8platform7webview*)
  }
}
INSERT AFTER .text;
