#pragma once

// Gives the calling (main) thread to the menu-bar loop; returns once Quit was chosen.
void runTray();
