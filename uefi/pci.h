// Bus-master stop for PCI devices behind bridges, run just before the exit
// from boot services when the command line asks for it.
#pragma once

void stop_pci_bridge_dma();
