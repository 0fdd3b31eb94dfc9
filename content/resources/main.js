/* ZarUruziz administration console script. */

/* The help text and box shown last, so the next call can hide them. */
var shownHelp = null;
var shownHelpBox = null;

/* Shows one help text in its box, hiding whatever was shown before. */
function showHelp(helpId, boxId) {
	if (shownHelp != null) {
		shownHelp.style.display = 'none';
	}
	if (shownHelpBox != null) {
		shownHelpBox.style.visibility = 'hidden';
	}
	var box = document.getElementById(boxId);
	var help = document.getElementById(helpId);
	if (box != null) {
		box.style.visibility = 'visible';
	}
	if (help != null) {
		help.style.display = 'block';
	}
	shownHelp = help;
	shownHelpBox = box;
}

/* Both password fields filled and equal. */
function validatePass(form) {
	if (form.pass1.value == '') {
		alert('Please fill out both fields!');
		form.pass1.focus();
		return false;
	}
	if (form.pass2.value == '') {
		alert('Please fill out both fields!');
		form.pass2.focus();
		return false;
	}
	if (form.pass1.value != form.pass2.value) {
		alert('Your passwords do not match!');
		form.pass1.focus();
		return false;
	}
	return true;
}

/* Posts the new password to the console, never to the page's own address
   (a link may have planted fields in it), once both entries agree. */
function savePass() {
	var form = document.forms['admin_password'];
	form.action = '/config';
	if (validatePass(form)) {
		form.submit();
	}
}

/* Sends the chosen package file to the console, as savePass does. */
function installApp() {
	var form = document.forms['install_app'];
	var field = form.elements['package'];
	form.action = '/config';
	if (field.value == '') {
		alert('Please enter the package file.');
		field.focus();
		return;
	}
	form.submit();
}

/* Shows the installer list on the first call, then toggles it. */
var installersShown = false;
function installer() {
	var list = document.getElementById('installers');
	if (list == null) {
		return;
	}
	installersShown = !installersShown;
	list.style.display = installersShown ? 'block' : 'none';
}
