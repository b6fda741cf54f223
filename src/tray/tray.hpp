#pragma once

// Gives the calling (main) thread to the menu-bar loop; returns once Quit was chosen.
void runTray();

// Asks the menu-bar loop to end, as Quit does; safe from any thread. Only the first request counts.
void quitTray();
