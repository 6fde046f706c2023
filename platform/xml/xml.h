#pragma once
// Strict streaming XML reading (expat) that matches elements by local name.
// Filled in together with the arXiv pages.
